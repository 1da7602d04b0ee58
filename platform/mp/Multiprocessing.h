// Tasks, counting semaphores and notification queues, named as the driver
// calls them, over std::thread.
//
// Differences from the services this stands in for, kept small on purpose:
//  - a task is never killed: MPTerminateTask asks it to stop and waits until
//    its entry has returned, so a stopped task has let go of every lock and
//    buffer it held. A task's own waits (MPWaitOnSemaphore, MPWaitOnQueue,
//    MPTaskSleep) end early with kMPTaskStoppedErr once it is asked to stop;
//    its loops test MPTaskShouldStop();
//  - durations are milliseconds of the shared clock (platform/clock), so that
//    step mode and scaled mode both hold: in step mode a wait that would block
//    advances virtual time by its whole time-out;
//  - handles are opaque numbers, never reused: a deleted or unknown handle
//    gives kMPInvalidIDErr, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mp {

using OSStatus = int32_t;
using Duration = int32_t;  // milliseconds; 0 or below: do not wait
using MPSemaphoreCount = uint32_t;
using MPTaskOptions = uint32_t;

struct OpaqueMPTask;
struct OpaqueMPSemaphore;
struct OpaqueMPQueue;
using MPTaskID = OpaqueMPTask*;
using MPSemaphoreID = OpaqueMPSemaphore*;
using MPQueueID = OpaqueMPQueue*;

using TaskProc = OSStatus (*)(void* parameter);

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kMPTimeoutErr = -2001;        // the wait ran out
inline constexpr OSStatus kMPInvalidIDErr = -2002;      // no such handle
inline constexpr OSStatus kMPDeletedErr = -2003;        // deleted while waited on
inline constexpr OSStatus kMPTaskStoppedErr = -2004;    // the waiting task was asked to stop
inline constexpr OSStatus kMPSemaphoreFullErr = -2005;  // a signal at the maximum: not counted
inline constexpr OSStatus kMPParamErr = -2006;          // a bad argument
inline constexpr OSStatus kMPResourceErr = -2007;       // no thread could be started

inline constexpr Duration kDurationImmediate = 0;

// ---- tasks ----

// Starts entry(parameter) on a thread of its own. When the entry returns (or
// the task is terminated) the queue, when given, receives (termination1,
// termination2, status): status is the entry's result, or the termination
// status of MPTerminateTask. The stack size and options are not used.
OSStatus MPCreateTask(TaskProc entry, void* parameter, size_t stackSize, MPQueueID notifyQueue,
                      void* termination1, void* termination2, MPTaskOptions options, MPTaskID* task);
// Asks the task to stop, waits until its entry has returned and releases the
// handle. A task that ended by itself is released at once. A task cannot
// terminate itself (kMPParamErr).
OSStatus MPTerminateTask(MPTaskID task, OSStatus terminationStatus);
// True in a task that has been asked to stop; false outside any task.
bool MPTaskShouldStop();
// Sleeps on the shared clock; in a task, ends early with kMPTaskStoppedErr
// when the task is asked to stop.
OSStatus MPTaskSleep(Duration ms);

// ---- counting semaphores ----

// A semaphore holding initial counts, at most maximum (at least 1).
OSStatus MPCreateSemaphore(MPSemaphoreCount maximum, MPSemaphoreCount initial, MPSemaphoreID* semaphore);
// Waiters wake with kMPDeletedErr.
OSStatus MPDeleteSemaphore(MPSemaphoreID semaphore);
// One count more; at the maximum kMPSemaphoreFullErr and nothing counted.
OSStatus MPSignalSemaphore(MPSemaphoreID semaphore);
// Takes one count, waiting at most timeout ms: noErr, kMPTimeoutErr,
// kMPTaskStoppedErr, kMPDeletedErr or kMPInvalidIDErr.
OSStatus MPWaitOnSemaphore(MPSemaphoreID semaphore, Duration timeout);

// ---- notification queues ----

OSStatus MPCreateQueue(MPQueueID* queue);
// Waiters wake with kMPDeletedErr; notices still queued are dropped.
OSStatus MPDeleteQueue(MPQueueID queue);
// Appends a notice of three words.
OSStatus MPNotifyQueue(MPQueueID queue, void* p1, void* p2, void* p3);
// Takes the oldest notice, waiting at most timeout ms; null outputs are skipped.
OSStatus MPWaitOnQueue(MPQueueID queue, void** p1, void** p2, void** p3, Duration timeout);

}  // namespace mp
