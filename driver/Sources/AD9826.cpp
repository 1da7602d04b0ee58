// The AD9826 front end's fields (AD9826.h) bound to the shared front-end shadow.
#include "AD9826.h"

CAD9826::CAD9826() : m_pAfeBuf(GetAfeBuf()), m_pAfeMap(m_pAfeBuf) {}

CAD9826::~CAD9826() = default;
