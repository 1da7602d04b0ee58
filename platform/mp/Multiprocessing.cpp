/*
 * Runs tasks on threads and gives them counting semaphores and notice queues, all reached through
 * handles that tables turn into shared pointers, so an object outlives its deletion while a call
 * still uses it. Stopping is cooperative: a terminate call sets a flag, wakes the wait the task
 * has registered and joins the thread, so it returns only once the task's entry has. Where a
 * task's mutex and that of the object it waits on are both held, the task's is taken first.
 */
#include "Multiprocessing.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"

namespace mp {
namespace {

// Zero and negative durations give 0, so a wait tests its condition and returns without blocking.
// Widening comes before the multiplication, which keeps it in 64 bits.
uint64_t Micros(Duration ms) { return ms > 0 ? uint64_t(ms) * 1000 : 0; }

struct Task {
  std::mutex m;                // guards terminationStatus and the wait registration
  std::condition_variable cv;  // MPTaskSleep
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  OSStatus terminationStatus = noErr;
  // The wait the task is in, woken by a stop request.
  std::mutex* waitMutex = nullptr;
  std::condition_variable* waitCv = nullptr;
  std::mutex joinMutex;
  std::thread thread;
};

struct Semaphore {
  std::mutex m;
  std::condition_variable cv;
  MPSemaphoreCount count = 0;
  MPSemaphoreCount maximum = 1;
  bool deleted = false;
};

struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::array<void*, 3>> notices;
  bool deleted = false;
};

// Live objects by handle. Handles count up from 1 and are never reused.
template <class T>
class Table {
 public:
  uintptr_t Add(std::shared_ptr<T> item) {
    std::lock_guard<std::shared_mutex> g(m_);
    uintptr_t id = next_++;
    items_[id] = std::move(item);
    return id;
  }
  std::shared_ptr<T> Find(uintptr_t id) {
    std::shared_lock<std::shared_mutex> g(m_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Remove(uintptr_t id) {
    std::lock_guard<std::shared_mutex> g(m_);
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    std::shared_ptr<T> item = std::move(it->second);
    items_.erase(it);
    return item;
  }
  // A handle that was given out once.
  bool Issued(uintptr_t id) {
    std::shared_lock<std::shared_mutex> g(m_);
    // After three Adds next_ is 4: handles 1 to 3 count as issued even once removed, 0 and 4 do
    // not.
    return id != 0 && id < next_;
  }
  template <class Pred>
  std::vector<std::pair<uintptr_t, std::shared_ptr<T>>> Select(Pred pred) {
    std::shared_lock<std::shared_mutex> g(m_);
    // Copied out so that the caller works with the table unlocked: Reap calls Remove while walking
    // the result, and that needs the exclusive lock.
    std::vector<std::pair<uintptr_t, std::shared_ptr<T>>> out;
    for (auto& [id, item] : items_)
      if (pred(*item)) out.emplace_back(id, item);
    return out;
  }

 private:
  std::shared_mutex m_;  // looked up by every wait and signal, changed seldom
  std::map<uintptr_t, std::shared_ptr<T>> items_;
  uintptr_t next_ = 1;
};

// Never destroyed, so that tasks still running at exit find them.
Table<Task>& Tasks() {
  static auto* t = new Table<Task>;
  return *t;
}
Table<Semaphore>& Semaphores() {
  static auto* t = new Table<Semaphore>;
  return *t;
}
Table<Queue>& Queues() {
  static auto* t = new Table<Queue>;
  return *t;
}

template <class H>
uintptr_t Id(H handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

thread_local Task* tCurrent = nullptr;

// Registers a wait on (m, cv) with the calling task, so that a stop request
// wakes it. Constructed before m is locked, destroyed after it is unlocked.
class StopScope {
 public:
  // RequestStop locks the task's mutex and then the waited-on one. Taking the task's mutex here
  // with m already held would reverse that order and could deadlock.
  StopScope(std::mutex& m, std::condition_variable& cv) : task_(tCurrent) {
    if (!task_) return;
    std::lock_guard<std::mutex> g(task_->m);
    task_->waitMutex = &m;
    task_->waitCv = &cv;
  }
  ~StopScope() {
    if (!task_) return;
    std::lock_guard<std::mutex> g(task_->m);
    task_->waitMutex = nullptr;
    task_->waitCv = nullptr;
  }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
  bool Stopping() const { return task_ && task_->stop.load(); }

 private:
  Task* task_;
};

void RequestStop(Task& task, OSStatus status) {
  std::lock_guard<std::mutex> g(task.m);
  // The first request fixes the status; a later one only wakes the task again.
  if (!task.stop.load()) {
    task.terminationStatus = status;
    task.stop.store(true);
  }
  if (task.waitMutex) {
    // The stop flag is set without this mutex, so a waiter may have tested its condition and not
    // yet blocked. Locking here waits until it has blocked or let go, so the notification cannot
    // fall into that gap.
    std::lock_guard<std::mutex> w(*task.waitMutex);
    task.waitCv->notify_all();
  }
  task.cv.notify_all();
}

void Join(Task& task) {
  std::lock_guard<std::mutex> g(task.joinMutex);
  if (task.thread.joinable()) task.thread.join();
}

// Releases the tasks whose entries have returned.
void Reap() {
  for (auto& [id, task] : Tasks().Select([](Task& t) { return t.finished.load(); })) {
    // Joined before removal: dropping the last reference to a Task whose thread is still joinable
    // would end the program.
    Join(*task);
    Tasks().Remove(id);
  }
}

void Run(const std::shared_ptr<Task>& task, TaskProc entry, void* parameter, MPQueueID queue, void* t1, void* t2) {
  tCurrent = task.get();
  OSStatus status = entry(parameter);
  tCurrent = nullptr;
  {
    std::lock_guard<std::mutex> g(task->m);
    // A stop request replaces the entry's own result: an entry that returns 0 after a terminate
    // call with -5 is reported as -5.
    if (task->stop.load()) status = task->terminationStatus;
  }
  if (queue) MPNotifyQueue(queue, t1, t2, reinterpret_cast<void*>(intptr_t(status)));
  // Set last, so that Reap joins only threads with nothing left to do but return, their notice
  // already sent.
  task->finished.store(true);
}

}  // namespace

// ---- tasks ----

OSStatus MPCreateTask(TaskProc entry, void* parameter, size_t, MPQueueID notifyQueue, void* termination1,
                      void* termination2, MPTaskOptions, MPTaskID* task) {
  if (!entry || !task) return kMPParamErr;
  Reap();
  auto t = std::make_shared<Task>();
  try {
    t->thread = std::thread(Run, t, entry, parameter, notifyQueue, termination1, termination2);
  } catch (const std::system_error&) {
    return kMPResourceErr;
  }
  *task = reinterpret_cast<MPTaskID>(Tasks().Add(t));
  return noErr;
}

OSStatus MPTerminateTask(MPTaskID task, OSStatus terminationStatus) {
  std::shared_ptr<Task> t = Tasks().Find(Id(task));
  // A handle that was issued but is gone belongs to a task already joined and removed, so
  // terminating it again succeeds.
  if (!t) return Tasks().Issued(Id(task)) ? noErr : kMPInvalidIDErr;
  // A task that joined itself would wait forever. It is refused before the stop flag is set, so it
  // runs on undisturbed.
  if (t.get() == tCurrent) return kMPParamErr;
  RequestStop(*t, terminationStatus);
  Join(*t);
  Tasks().Remove(Id(task));
  return noErr;
}

bool MPTaskShouldStop() { return tCurrent && tCurrent->stop.load(); }

OSStatus MPTaskSleep(Duration ms) {
  Task* t = tCurrent;
  if (!t) {
    platform::usleep(Micros(ms));
    return noErr;
  }
  std::unique_lock<std::mutex> lk(t->m);
  return platform::WaitFor(t->cv, lk, Micros(ms), [t] { return t->stop.load(); }) ? kMPTaskStoppedErr : noErr;
}

// ---- counting semaphores ----

OSStatus MPCreateSemaphore(MPSemaphoreCount maximum, MPSemaphoreCount initial, MPSemaphoreID* semaphore) {
  if (!semaphore || maximum < 1 || initial > maximum) return kMPParamErr;
  auto s = std::make_shared<Semaphore>();
  s->count = initial;
  s->maximum = maximum;
  *semaphore = reinterpret_cast<MPSemaphoreID>(Semaphores().Add(std::move(s)));
  return noErr;
}

OSStatus MPDeleteSemaphore(MPSemaphoreID semaphore) {
  std::shared_ptr<Semaphore> s = Semaphores().Remove(Id(semaphore));
  if (!s) return kMPInvalidIDErr;
  std::lock_guard<std::mutex> g(s->m);
  // Later calls no longer find the handle; the flag is for those that looked it up before. Their
  // shared pointers keep the mutex and condition variable alive until they have left.
  s->deleted = true;
  s->cv.notify_all();
  return noErr;
}

OSStatus MPSignalSemaphore(MPSemaphoreID semaphore) {
  std::shared_ptr<Semaphore> s = Semaphores().Find(Id(semaphore));
  if (!s) return kMPInvalidIDErr;
  {
    std::lock_guard<std::mutex> g(s->m);
    if (s->deleted) return kMPInvalidIDErr;
    if (s->count >= s->maximum) return kMPSemaphoreFullErr;
    ++s->count;
  }
  // Woken after the lock is free, so that the waiter does not wake into it.
  s->cv.notify_all();
  return noErr;
}

OSStatus MPWaitOnSemaphore(MPSemaphoreID semaphore, Duration timeout) {
  std::shared_ptr<Semaphore> s = Semaphores().Find(Id(semaphore));
  if (!s) return kMPInvalidIDErr;
  StopScope scope(s->m, s->cv);
  std::unique_lock<std::mutex> lk(s->m);
  // The result of WaitFor is not needed: the state is read again under the same lock, in order of
  // precedence. A stopping task leaves the count to others even when it is above 0.
  platform::WaitFor(s->cv, lk, Micros(timeout), [&] { return s->deleted || scope.Stopping() || s->count > 0; });
  if (s->deleted) return kMPDeletedErr;
  if (scope.Stopping()) return kMPTaskStoppedErr;
  if (s->count == 0) return kMPTimeoutErr;
  // A signal wakes all waiters, but they test the count one at a time under the lock: with a count
  // of 1, one takes it and the rest wait on.
  --s->count;
  return noErr;
}

// ---- notification queues ----

OSStatus MPCreateQueue(MPQueueID* queue) {
  if (!queue) return kMPParamErr;
  *queue = reinterpret_cast<MPQueueID>(Queues().Add(std::make_shared<Queue>()));
  return noErr;
}

OSStatus MPDeleteQueue(MPQueueID queue) {
  std::shared_ptr<Queue> q = Queues().Remove(Id(queue));
  if (!q) return kMPInvalidIDErr;
  std::lock_guard<std::mutex> g(q->m);
  q->deleted = true;
  q->notices.clear();
  q->cv.notify_all();
  return noErr;
}

OSStatus MPNotifyQueue(MPQueueID queue, void* p1, void* p2, void* p3) {
  std::shared_ptr<Queue> q = Queues().Find(Id(queue));
  if (!q) return kMPInvalidIDErr;
  {
    std::lock_guard<std::mutex> g(q->m);
    if (q->deleted) return kMPInvalidIDErr;
    q->notices.push_back({p1, p2, p3});
  }
  q->cv.notify_all();
  return noErr;
}

OSStatus MPWaitOnQueue(MPQueueID queue, void** p1, void** p2, void** p3, Duration timeout) {
  std::shared_ptr<Queue> q = Queues().Find(Id(queue));
  if (!q) return kMPInvalidIDErr;
  StopScope scope(q->m, q->cv);
  std::unique_lock<std::mutex> lk(q->m);
  platform::WaitFor(q->cv, lk, Micros(timeout), [&] { return q->deleted || scope.Stopping() || !q->notices.empty(); });
  if (q->deleted) return kMPDeletedErr;
  if (scope.Stopping()) return kMPTaskStoppedErr;
  if (q->notices.empty()) return kMPTimeoutErr;
  // The oldest notice goes first and to one waiter only. It is consumed even when some or all of
  // the output pointers are null.
  std::array<void*, 3> n = q->notices.front();
  q->notices.pop_front();
  if (p1) *p1 = n[0];
  if (p2) *p2 = n[1];
  if (p3) *p3 = n[2];
  return noErr;
}

}  // namespace mp
