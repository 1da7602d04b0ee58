// The driver object's construction and destruction (which closes the button
// task); its members live in the Api*.cpp files by concern.
#include "Api.h"

CScanApi::CScanApi(void* instance) : m_hInstance(instance) {}

CScanApi::~CScanApi() { CloseInterruptDetect(); }
