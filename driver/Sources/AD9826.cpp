#include "AD9826.h"

CAD9826::CAD9826() : m_pAfeBuf(GetAfeBuf()), m_pAfeMap(m_pAfeBuf) {}

CAD9826::~CAD9826() = default;
