/* The interpreter's floor: one METH_FASTCALL function taking two floats and returning one. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Running value carried from one step call to the next and shared by every caller, since the
   module keeps no per-module state. */
static double state;

static PyObject* step(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "step(a, b)");
    return NULL;
  }
  double a = PyFloat_AsDouble(args[0]);
  double b = PyFloat_AsDouble(args[1]);
  /* PyFloat_AsDouble reports failure as -1.0 with an exception set, so a genuine -1.0 argument
     still passes this check. */
  if ((a == -1.0 || b == -1.0) && PyErr_Occurred()) return NULL;
  /* Adds the product to half the old value: from 0, step(2, 3) gives 6, and the same call again
     gives 6 + 3 = 9. */
  state = a * b + state * 0.5;
  return PyFloat_FromDouble(state);
}

static PyMethodDef methods[] = {
    {"step", (PyCFunction)(void (*)(void))step, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, .m_name = "zintra_bench_capi", .m_size = -1, .m_methods = methods};

PyMODINIT_FUNC PyInit_zintra_bench_capi(void) { return PyModule_Create(&module); }
