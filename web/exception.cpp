#include "web/exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

// Provided by the linker: the ELF header, i.e. the address at which the executable was loaded.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's own name
extern "C" const char __ehdr_start;

// Kept out of line so that the return address is the instruction after the construction of the
// exception object: the site of the raise.
[[gnu::noinline]] Exception::Exception(ByteString message)
    : message_(std::move(message)),
      raiseOffset_(reinterpret_cast<std::uintptr_t>(
                       __builtin_extract_return_addr(__builtin_return_address(0))) -
                   reinterpret_cast<std::uintptr_t>(&__ehdr_start)) {}

namespace {

ByteString Demangle(const char* mangled) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? ByteString(name.get()) : ByteString(mangled);
}

}  // namespace

TFailure CurrentFailure() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  TFailure failure{type != nullptr ? Demangle(type->name()) : ByteString("unknown"), {}, 0};
  const std::exception_ptr current = std::current_exception();
  if (!current) return failure;
  try {
    std::rethrow_exception(current);
  } catch (const Exception& e) {
    failure.Message = e.Message();
    failure.RaiseOffset = e.RaiseOffset();
  } catch (const std::exception& e) {
    failure.Message = e.what();
  } catch (...) {
    // A failure of no known base has a class name and no message.
  }
  return failure;
}
