/*
 * Fills new Settings from the key table through member pointers, scaling numbers: 128 times 2^20
 * gives 134217728.
 */
#include "common/ini_keys.h"

#include <cstdio>

RunState::Settings::Settings() {
  for (const IniKey& k : INI_KEYS) {
    if (k.field.number) this->*k.field.number = static_cast<int>(k.def * k.unit);
    if (k.field.wide) this->*k.field.wide = k.def * k.unit;
    if (k.field.name) std::snprintf(this->*k.field.name, sizeof(this->*k.field.name), "%s", k.text);
  }
}
