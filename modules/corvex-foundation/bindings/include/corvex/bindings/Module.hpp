#pragma once

// The entry point of a module that imports others as it initialises. The binding library's own
// turns every error of the module body into ImportError "initialization failed"; this one does
// the same except for an interruption (KeyboardInterrupt from a Ctrl-C during one of those
// imports, a SystemExit raised by a signal handler), which the import raises as it is, as it
// would without a native module in between.

#include <pybind11/pybind11.h>

#if PYBIND11_VERSION_MAJOR != 2 || PYBIND11_VERSION_MINOR != 13 || PYBIND11_VERSION_PATCH != 6
#error "Module.hpp repeats PYBIND11_MODULE of pybind11 2.13.6: compare it before changing the pinned version"
#endif

#define CORVEX_MODULE(name, variable)                                                            \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(pybind11_module_def_, name);            \
  static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);                       \
  PYBIND11_PLUGIN_IMPL(name) {                                                                   \
    PYBIND11_CHECK_PYTHON_VERSION                                                                \
    PYBIND11_ENSURE_INTERNALS_READY                                                              \
    auto m = ::pybind11::module_::create_extension_module(                                       \
        PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(pybind11_module_def_, name));         \
    try {                                                                                        \
      PYBIND11_CONCAT(pybind11_init_, name)(m);                                                  \
      return m.ptr();                                                                            \
    } catch (::pybind11::error_already_set & e) {                                                \
      if (!e.matches(PyExc_Exception)) {                                                         \
        e.restore();                                                                             \
        return nullptr;                                                                          \
      }                                                                                          \
      ::pybind11::raise_from(e, PyExc_ImportError, "initialization failed");                     \
      return nullptr;                                                                            \
    } catch (const std::exception& e) {                                                          \
      ::pybind11::set_error(PyExc_ImportError, e.what());                                        \
      return nullptr;                                                                            \
    }                                                                                            \
  }                                                                                              \
  void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & (variable))
