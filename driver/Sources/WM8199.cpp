// The WM8199 front end's fields (WM8199.h) bound to the shared front-end shadow.
#include "WM8199.h"

CWM8199::CWM8199() : m_pAfeBuf(GetAfeBuf()), m_pAfeMap(m_pAfeBuf) {}

CWM8199::~CWM8199() = default;
