// The extension module `quorl`: single-phase initialisation through PyInit_quorl.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef quorl_module = {
    PyModuleDef_HEAD_INIT,
    "quorl",  // m_name
    "",       // m_doc
    0,        // m_size: no per-module state
    nullptr,  // m_methods: the module has no functions of its own
    nullptr,  // m_slots: single-phase initialisation
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quorl() { return PyModule_Create(&quorl_module); }
