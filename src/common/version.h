// The program's version.
#pragma once

/// Printed in the banner and written into checkpoints and result lines.
#define ZARN_VERSION "0.26"
