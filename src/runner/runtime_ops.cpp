// Placeholder until the operators land.
#include "runner/runtime.h"

#include <stdexcept>

namespace quorvex {
namespace runtime {

void Runtime::add_operator_Add(std::string, int, std::string, std::string, std::string, std::string,
                               std::string, std::string, std::string, std::string) {
  throw std::logic_error("add_operator_Add: not built yet");
}
void Runtime::add_operator_Conv1D(std::string, int, std::string, std::string, std::string,
                                  std::string, std::string, int, std::vector<int>, Activation) {
  throw std::logic_error("add_operator_Conv1D: not built yet");
}
void Runtime::add_operator_BatchedConv1D(std::string, int, std::string, std::string, std::string,
                                         std::string, std::string, std::string, std::string, int,
                                         std::vector<int>, Activation) {
  throw std::logic_error("add_operator_BatchedConv1D: not built yet");
}
void Runtime::add_operator_Pad1D(std::string, int, std::string, std::string, char,
                                 std::vector<int>) {
  throw std::logic_error("add_operator_Pad1D: not built yet");
}

}  // namespace runtime
}  // namespace quorvex
