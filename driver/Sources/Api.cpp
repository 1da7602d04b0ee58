#include "Api.h"

CScanApi::CScanApi(void* instance) : m_hInstance(instance) {}

CScanApi::~CScanApi() { CloseInterruptDetect(); }
