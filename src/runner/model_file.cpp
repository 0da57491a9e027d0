// Placeholder until the model file lands.
#include "runner/runner_impl.h"

#include <stdexcept>

namespace quorvex {

void RunnerImpl::save(std::ostream&) const { throw std::logic_error("save: not built yet"); }
void RunnerImpl::save(std::string) const { throw std::logic_error("save: not built yet"); }
void RunnerImpl::load(std::istream&) { throw std::logic_error("load: not built yet"); }
void RunnerImpl::load(std::string) { throw std::logic_error("load: not built yet"); }
void RunnerImpl::add_pwl_tensor(std::string, int, int) { throw std::logic_error("add_pwl_tensor: not built yet"); }

}  // namespace quorvex
