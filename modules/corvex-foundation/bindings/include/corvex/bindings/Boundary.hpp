#pragma once

// The Python boundary shared by every module's bindings.
//
// The binding library hands a method a null `self` for None when the method has no argument
// annotations, and a lazily allocated, never constructed object for an instance made by
// `Cls.__new__(Cls)`; a second `__init__` on a live object it silently ignores. guardModule()
// puts one check in front of the library's dispatcher of every function the module bound, so
// these calls fail with TypeError before any conversion or native code runs. Signatures and
// docstrings are untouched: only the entry point of each function object changes.

#include <pybind11/pybind11.h>

// The guard reads the library's internals directly: the instance layout and its flags
// (`detail::instance`, `values_and_holders`), the interpreter-wide `internals` (its instance
// base type), the function record capsule and the dispatcher's entry point. Any other version
// may lay these out differently without a compile error. Of the interpreter it reads a capsule's
// pointer in place, checked against the interpreter's own accessor on each capsule it guards.
#if PYBIND11_VERSION_MAJOR != 2 || PYBIND11_VERSION_MINOR != 13 || PYBIND11_VERSION_PATCH != 6
#error "Boundary.hpp is written against pybind11 2.13.6: check detail::instance and its flags, values_and_holders, internals::instance_base, the function record capsule and cpp_function::dispatcher before changing the pinned version"
#endif

#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace corvex::bindings {

// Text parameters that take str only: the library's own string conversion also takes bytes and
// bytearray, which let invalid UTF-8 through. Both show as "str" in signatures, as before.

// A str, copied (embedded NUL characters included).
struct Text {
  std::string value;
  operator const std::string&() const { return value; }
};

// A str, or None for no text (nullptr). Points into the argument's own UTF-8 buffer, which
// lives as long as the call.
struct NullableText {
  const char* text = nullptr;
  operator const char*() const { return text; }
};

// Adapts a native function or member function so that each of its `const std::string&`
// parameters takes a Text.
template <typename Param>
using TextParam =
    std::conditional_t<std::is_same_v<Param, const std::string&>, const Text&, Param>;

template <typename Fn>
struct StrictText;

template <typename R, typename... Params>
struct StrictText<R (*)(Params...)> {
  template <R (*Fn)(Params...)>
  static R call(TextParam<Params>... args) {
    return Fn(args...);
  }
};

template <typename R, typename C, typename... Params>
struct StrictText<R (C::*)(Params...)> {
  template <R (C::*Fn)(Params...)>
  static R call(C& self, TextParam<Params>... args) {
    return (self.*Fn)(args...);
  }
};

template <auto Fn>
inline constexpr auto strictText = &StrictText<decltype(Fn)>::template call<Fn>;

namespace boundary_detail {

namespace py = pybind11;
namespace pyd = pybind11::detail;

// The library's dispatcher of this module, to which every accepted call is handed on.
struct Dispatcher : py::cpp_function {
  static constexpr PyCFunctionWithKeywords call = &cpp_function::dispatcher;
};

// The form in which a method table stores an entry point.
inline PyCFunction asMethod(PyCFunctionWithKeywords fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Set by guardModule(), read on every call. Per module (hidden visibility).
inline PyTypeObject* instance_base = nullptr;
inline const char* record_capsule_name = nullptr;

// How error texts name each function ("zintra.hal.Motor.brake()", "zintra.hal.Motor.port
// getter"): property accessors carry no name of their own. Never destroyed, as a refused call
// may come in during interpreter exit.
inline std::unordered_map<const pyd::function_record*, std::string>& names() {
  static auto* table = new std::unordered_map<const pyd::function_record*, std::string>();
  return *table;
}

// True once the object's constructor ran: each bound part has its value and is registered.
inline bool isConstructed(PyObject* obj) {
  auto* inst = reinterpret_cast<pyd::instance*>(obj);
  if (inst->simple_layout) {
    return inst->simple_value_holder[0] != nullptr && inst->simple_instance_registered;
  }
  for (const auto& v_h : pyd::values_and_holders(inst)) {
    if (v_h.value_ptr() == nullptr || !v_h.instance_registered()) {
      return false;
    }
  }
  return true;
}

// An instance of a bound class (of any module) whose constructor never ran. Only a subtype of
// the library's instance base has its instance layout: a class may take the library's metaclass
// and still derive from int or have no room at all past the object header. A class statement
// gives a subclass of a bound class a metaclass derived from the library's, so an object whose
// class has the plain metaclass (a float, a str, None, most Python objects) is decided by one
// comparison, before any walk of its class's bases.
inline bool isUnconstructedInstance(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  return Py_TYPE(type) != &PyType_Type && PyType_IsSubtype(type, instance_base) &&
         !isConstructed(obj);
}

// "zintra.hal.Motor" for a bound class, "int" for a builtin one.
inline std::string typeName(PyTypeObject* type) {
  py::handle cls(reinterpret_cast<PyObject*>(type));
  const auto module = py::str(cls.attr("__module__")).cast<std::string>();
  const auto qualname = py::str(cls.attr("__qualname__")).cast<std::string>();
  return module == "builtins" ? qualname : module + "." + qualname;
}

inline std::string describe(PyObject* obj) {
  return obj == Py_None ? "None" : typeName(Py_TYPE(obj));
}

// Raises the TypeError of a refused call; `reason` builds its text (this may itself fail).
template <typename Reason>
[[gnu::cold, gnu::noinline]] PyObject* refuse(const pyd::function_record* rec, Reason&& reason) {
  try {
    const auto found = names().find(rec);
    const std::string where =
        found != names().end() ? found->second : rec->name + std::string("()");
    PyErr_SetString(PyExc_TypeError, (where + ": " + reason()).c_str());
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    PyErr_SetString(PyExc_TypeError, "invalid object passed to a bound function");
  }
  return nullptr;
}

// `key` names a keyword argument; else `index` counts the positional ones from 1.
[[gnu::cold, gnu::noinline]] inline PyObject* refuseArgument(const pyd::function_record* rec,
                                                             PyObject* key, Py_ssize_t index,
                                                             PyObject* arg) {
  return refuse(rec, [&] {
    const std::string which =
        key != nullptr ? py::repr(key).cast<std::string>() : std::to_string(index);
    return "argument " + which + " (a " + describe(arg) +
           " object) is not initialised: its __init__ never ran";
  });
}

// A receiver that is not of the method's class, or whose construction state does not fit the
// call: a constructor wants one never constructed, every other method a constructed one.
[[gnu::cold, gnu::noinline]] inline PyObject* refuseReceiver(const pyd::function_record* rec,
                                                             PyObject* self) {
  auto* scope = reinterpret_cast<PyTypeObject*>(rec->scope.ptr());
  if (!PyObject_TypeCheck(self, scope)) {
    return refuse(rec, [&] {
      return "self must be a " + typeName(scope) + " object, not " + describe(self);
    });
  }
  if (rec->is_constructor) {
    return refuse(rec, [&] {
      return "the " + describe(self) +
             " object is already initialised; create a new object instead";
    });
  }
  return refuse(rec, [&] {
    return "the " + describe(self) + " object is not initialised: its __init__ never ran";
  });
}

// Raises the TypeError and returns true for an instance never constructed among the keyword
// arguments. Out of line: calls in a hot loop pass their arguments by position.
[[gnu::noinline]] inline bool refusedKeywordArgument(const pyd::function_record* rec,
                                                      PyObject* kwargs) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (isUnconstructedInstance(value)) {
      refuseArgument(rec, key, 0, value);
      return true;
    }
  }
  return false;
}

// The function record in a guarded function's capsule. The capsule object keeps its pointer
// first after the object header; reading it there saves a call into the interpreter on every
// call, and guardFunction() checks the layout on each capsule it guards.
struct CapsuleHead {
  PyObject_HEAD
  void* pointer;
};

inline const pyd::function_record* recordOf(PyObject* capsule) {
  return static_cast<const pyd::function_record*>(
      reinterpret_cast<const CapsuleHead*>(capsule)->pointer);
}

// The receiver of a method call: the first positional argument, or `self=` by keyword.
inline PyObject* receiverOf(PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 0) {
    return PyTuple_GET_ITEM(args, 0);
  }
  return kwargs != nullptr ? PyDict_GetItemString(kwargs, "self") : nullptr;
}

// Every call of a guarded function comes through here: the accepted ones run only the checks
// inline, the refusals are out of line.
inline PyObject* guardedCall(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  const auto* rec = recordOf(capsule);
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  Py_ssize_t first_argument = 0;
  if (rec->is_method) {
    PyObject* self = receiverOf(args, kwargs);
    if (self != nullptr) {
      first_argument = count > 0 ? 1 : 0;
      if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(rec->scope.ptr())) ||
          isConstructed(self) == static_cast<bool>(rec->is_constructor)) {
        return refuseReceiver(rec, self);
      }
    }
  }
  for (Py_ssize_t i = first_argument; i < count; ++i) {
    PyObject* arg = PyTuple_GET_ITEM(args, i);
    if (isUnconstructedInstance(arg)) {
      return refuseArgument(rec, nullptr, i + 1 - first_argument, arg);
    }
  }
  if (kwargs != nullptr && refusedKeywordArgument(rec, kwargs)) {
    return nullptr;
  }
  return Dispatcher::call(capsule, args, kwargs);
}

// Switches one function object of this module to the guarded entry point.
inline void guardFunction(py::handle fn, const std::string& name) {
  if (PyInstanceMethod_Check(fn.ptr())) {
    fn = PyInstanceMethod_GET_FUNCTION(fn.ptr());
  }
  if (!PyCFunction_Check(fn.ptr())) {
    return;
  }
  PyObject* capsule = PyCFunction_GET_SELF(fn.ptr());
  if (capsule == nullptr || !PyCapsule_CheckExact(capsule) ||
      PyCapsule_GetName(capsule) != record_capsule_name) {
    return;
  }
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
  if (def->ml_meth != asMethod(Dispatcher::call)) {
    return;  // another module's function, or already guarded
  }
  const auto* rec =
      static_cast<const pyd::function_record*>(PyCapsule_GetPointer(capsule, record_capsule_name));
  if (rec == nullptr || recordOf(capsule) != rec) {
    throw std::runtime_error(
        "the interpreter's capsule layout is not the one the call guard reads");
  }
  names().emplace(rec, name);
  def->ml_meth = asMethod(&guardedCall);
}

inline void guardClass(py::handle cls, const std::string& name) {
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(
           reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict)) {
    const std::string member = name + "." + py::str(key).cast<std::string>();
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      guardFunction(value.attr("fget"), member + " getter");
      guardFunction(value.attr("fset"), member + " setter");
    } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
      guardFunction(value.attr("__func__"), member + "()");
    } else {
      guardFunction(value, member + "()");
    }
  }
}

}  // namespace boundary_detail

// Guards every function, method and property accessor that the module (and its submodules)
// bound. Call it last in the module body, once everything is registered.
inline void guardModule(pybind11::module_ m) {
  namespace bd = boundary_detail;
  bd::instance_base =
      reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
  bd::record_capsule_name = pybind11::detail::get_function_record_capsule_name();
  const std::string prefix = pybind11::str(m.attr("__name__")).cast<std::string>();
  const auto members = pybind11::reinterpret_borrow<pybind11::dict>(PyModule_GetDict(m.ptr()));
  for (auto [key, value] : members) {
    const std::string name = prefix + "." + pybind11::str(key).cast<std::string>();
    if (PyModule_Check(value.ptr())) {
      if (pybind11::str(value.attr("__name__")).cast<std::string>() == name) {
        guardModule(pybind11::reinterpret_borrow<pybind11::module_>(value));
      }
    } else if (PyType_Check(value.ptr())) {
      bd::guardClass(value, name);
    } else {
      bd::guardFunction(value, name + "()");
    }
  }
}

}  // namespace corvex::bindings

namespace pybind11::detail {

template <>
struct type_caster<corvex::bindings::Text> {
  PYBIND11_TYPE_CASTER(corvex::bindings::Text, const_name("str"));

  bool load(handle src, bool) {
    if (!PyUnicode_Check(src.ptr())) {
      return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
    if (utf8 == nullptr) {  // lone surrogates have no UTF-8 form
      PyErr_Clear();
      return false;
    }
    value.value.assign(utf8, static_cast<std::size_t>(size));
    return true;
  }
};

template <>
struct type_caster<corvex::bindings::NullableText> {
  PYBIND11_TYPE_CASTER(corvex::bindings::NullableText, const_name("str"));

  bool load(handle src, bool convert) {
    if (src.is_none()) {
      // As the library's own text conversion: None only in the converting pass.
      value.text = nullptr;
      return convert;
    }
    if (!PyUnicode_Check(src.ptr())) {
      return false;
    }
    value.text = PyUnicode_AsUTF8(src.ptr());
    if (value.text == nullptr) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
};

}  // namespace pybind11::detail
