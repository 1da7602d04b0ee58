#include "ES8140.h"

CES8140::CES8140() : m_pAfeBuf(GetAfeBuf()), m_pAfeMap(m_pAfeBuf) {}

CES8140::~CES8140() = default;
