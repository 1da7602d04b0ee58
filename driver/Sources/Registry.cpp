#include "Registry.h"

CRegistry::CRegistry() = default;
CRegistry::~CRegistry() = default;
