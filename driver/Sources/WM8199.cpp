#include "WM8199.h"

CWM8199::CWM8199() : m_pAfeBuf(GetAfeBuf()), m_pAfeMap(m_pAfeBuf) {}

CWM8199::~CWM8199() = default;
