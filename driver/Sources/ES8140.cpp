// The ES8140 front end's fields (ES8140.h) bound to the shared front-end shadow.
#include "ES8140.h"

CES8140::CES8140() : m_pAfeBuf(GetAfeBuf()), m_pAfeMap(m_pAfeBuf) {}

CES8140::~CES8140() = default;
