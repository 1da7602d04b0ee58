#include "HT82V36.h"

CHT82V36::CHT82V36() : m_pAfeBuf(GetAfeBuf()), m_pAfeMap(m_pAfeBuf) {}

CHT82V36::~CHT82V36() = default;
