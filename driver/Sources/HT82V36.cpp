// The HT82V36 front end's fields (HT82V36.h) bound to the shared front-end shadow.
#include "HT82V36.h"

CHT82V36::CHT82V36() : m_pAfeBuf(GetAfeBuf()), m_pAfeMap(m_pAfeBuf) {}

CHT82V36::~CHT82V36() = default;
