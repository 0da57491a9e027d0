// The plot of a designed PWL table that `quorvex pwl --svg` writes and
// quorvex.pwl.plot gives Python: the real function and the table's output
// under the accelerator's arithmetic over the design's input range, with the
// segment starts marked.
#pragma once

#include "pwl_table.h"

#include <ostream>
#include <string>

namespace quorvex {
namespace host {

void write_pwl_svg(std::ostream& out, const PwlDesign& design);
// The same into a file, replaced; std::runtime_error with the path when it
// cannot be written.
void write_pwl_plot(const std::string& path, const PwlDesign& design);

}  // namespace host
}  // namespace quorvex
