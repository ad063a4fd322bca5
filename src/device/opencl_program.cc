/*
 * Decides which form of the kernels a device can take by searching the space-separated strings it
 * reports, and words that choice for display; no OpenCL call is made here.
 */
#include "device/opencl_program.h"

namespace device {

bool lists_name(const std::string& list, const std::string& name) {
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && list[pos] == ' ') ++pos;
    size_t end = list.find(' ', pos);
    if (end == std::string::npos) end = list.size();
    // Whole items are compared, so a longer name that starts with the sought one does not match;
    // trailing spaces leave end == pos, which is no item.
    if (end > pos && list.compare(pos, end - pos, name) == 0) return true;
    pos = end;
  }
  return false;
}

namespace {
/// True when the list holds an item "SPIR-V_<version>".
bool lists_spirv(const std::string& il_versions) {
  const std::string prefix = "SPIR-V_";
  // A rejected hit does not end the search: in "XSPIR-V_1.0 SPIR-V_1.0" the hit at 1 fails on the
  // X before it, the one at 12 is accepted.
  for (size_t pos = il_versions.find(prefix); pos != std::string::npos; pos = il_versions.find(prefix, pos + 1))
    if ((pos == 0 || il_versions[pos - 1] == ' ') && pos + prefix.size() < il_versions.size() &&
        il_versions[pos + prefix.size()] != ' ')
      return true;
  return false;
}
}  // namespace

OpenclIntake choose_intake(const std::string& il_versions, const std::string& extensions) {
  if (lists_spirv(il_versions) || lists_name(extensions, "cl_khr_il_program")) return OpenclIntake::SPIRV;
  if (lists_name(extensions, "cl_khr_spir")) return OpenclIntake::SPIR;
  return OpenclIntake::NONE;
}

const char* intake_text(OpenclIntake intake) {
  switch (intake) {
    case OpenclIntake::SPIRV: return "SPIR-V 1.0 (clCreateProgramWithIL)";
    case OpenclIntake::SPIR: return "SPIR 1.2 bitcode (clCreateProgramWithBinary)";
    case OpenclIntake::NONE: break;
  }
  return "none";
}

}  // namespace device
