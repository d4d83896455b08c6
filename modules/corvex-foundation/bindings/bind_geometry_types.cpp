#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "corvex/foundation/ChassisVelocity.hpp"
#include "corvex/foundation/Pose.hpp"
#include "corvex/foundation/ToString.hpp"

namespace py = pybind11;

namespace corvex::foundation::bindings {

// A position assigned from Python: three numbers. numpy alone would also copy strings ('1')
// and None (NaN) into the floats.
struct NumericPosition {
  Eigen::Vector3f value;
};

}  // namespace corvex::foundation::bindings

namespace pybind11::detail {

template <>
struct type_caster<corvex::foundation::bindings::NumericPosition> {
  using Vector = type_caster<Eigen::Vector3f>;
  PYBIND11_TYPE_CASTER(corvex::foundation::bindings::NumericPosition, Vector::name);

  bool load(handle src, bool convert) {
    Vector vector;
    if (!convert) {
      return vector.load(src, false) && take(vector);  // a float32 array as it stands
    }
    const array values = array::ensure(src);
    return values && isNumeric(values) && vector.load(values, true) && take(vector);
  }

 private:
  bool take(Vector& vector) {
    value.value = static_cast<Eigen::Vector3f&>(vector);
    return true;
  }

  // Booleans, integers and reals; an object array only of values that convert as a float does
  // (a float, an int, or an object with __float__ or __index__).
  static bool isNumeric(const array& values) {
    const char kind = values.dtype().kind();
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
      return true;
    }
    if (kind != 'O' || values.size() != 3) {
      return false;
    }
    for (handle item : values.attr("ravel")()) {
      PyNumberMethods* number = Py_TYPE(item.ptr())->tp_as_number;
      const bool real = PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr()) ||
                        (number != nullptr && (number->nb_float || number->nb_index));
      if (!real) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace pybind11::detail

namespace corvex::foundation::bindings {

void bindGeometryTypes(py::module_& m) {
  py::class_<ChassisVelocity>(m, "ChassisVelocity")
      .def(py::init<>())
      .def(py::init<double, double, double>(), py::arg("vx"), py::arg("vy"), py::arg("wz"))
      .def_readwrite("vx", &ChassisVelocity::vx)
      .def_readwrite("vy", &ChassisVelocity::vy)
      .def_readwrite("wz", &ChassisVelocity::wz)
      .def("__repr__", py::overload_cast<const ChassisVelocity&>(&to_string))
      .def("__str__", py::overload_cast<const ChassisVelocity&>(&to_string));

  // The position getter returns a read-only numpy view into the Pose that keeps it alive.
  py::class_<Pose> pose(m, "Pose");
  pose.def(py::init<>())
      .def_property(
          "position",
          py::cpp_function([](const Pose& p) -> const Eigen::Vector3f& { return p.position; },
                           py::is_method(pose)),
          py::cpp_function([](Pose& p, const NumericPosition& v) { p.position = v.value; },
                           py::is_method(pose)),
          py::return_value_policy::reference_internal)
      .def_readwrite("heading", &Pose::heading)
      .def("__repr__", py::overload_cast<const Pose&>(&to_string))
      .def("__str__", py::overload_cast<const Pose&>(&to_string));
}

}  // namespace corvex::foundation::bindings
