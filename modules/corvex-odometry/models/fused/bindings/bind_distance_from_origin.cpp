/*
 * Registers DistanceFromOrigin as a read-only Python class, with a repr that prints every field
 * the way printf's "%f" does. The fixed helper measures the length with a first snprintf call,
 * then formats into a string of exactly that size.
 */
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>

#include "Bindings.hpp"
#include "corvex/odometry/DistanceFromOrigin.hpp"

namespace py = pybind11;

namespace corvex::odometry::fused::bindings {

namespace {

// printf's "%f": fixed, six decimals, never an exponent, however large the value.
std::string fixed(double value) {
  // With a null buffer and size 0, snprintf only returns the character count without the
  // terminator, e.g. 1.5 gives "1.500000", which is 8.
  const int size = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<std::size_t>(size), '\0');
  // Passing size + 1 lets the terminator land in the string's own trailing null slot, so no
  // character is cut off.
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}

std::string repr(const DistanceFromOrigin& d) {
  // For example, forward 1.5 shows as "forward=1.500000".
  return "<DistanceFromOrigin forward=" + fixed(d.forward) + " lateral=" + fixed(d.lateral) +
         " straight_line=" + fixed(d.straight_line) + ">";
}

}  // namespace

void bindDistanceFromOrigin(py::module_& m) {
  py::class_<DistanceFromOrigin>(m, "DistanceFromOrigin",
                                 "Distance measurements from the origin (set by last reset).")
      .def_readonly("forward", &DistanceFromOrigin::forward,
                    "Distance in initial forward direction (m). Positive=forward, negative=backward.")
      .def_readonly("lateral", &DistanceFromOrigin::lateral,
                    "Lateral drift perpendicular to initial direction (m). Positive=left "
                    "(counter-clockwise of forward), negative=right.")
      .def_readonly("straight_line", &DistanceFromOrigin::straight_line,
                    "Straight-line Euclidean distance from origin (m).")
      .def("__repr__", &repr);
}

}  // namespace corvex::odometry::fused::bindings
