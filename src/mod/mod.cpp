// morvel.ostra.mod.mod_optimizer2.mod: the optimizer's mod class.  Its only
// job is to load the optimizer's `api` module when the run has a stock
// account.
#include "../runtime/runtime.h"

const rt::ModuleInfo rt::kModule = {"mod", "morvel.ostra.mod.mod_optimizer2.mod",
                                    "morvel\\ostra\\mod\\mod_optimizer2\\mod"};

namespace {

using rt::Ref;

rt::Name n_DEFAULT_ACCOUNT_TYPE("DEFAULT_ACCOUNT_TYPE"), n_STOCK("STOCK"), n_config("config"),
    n_base("base"), n_accounts("accounts"), n_start_up("start_up"), n_tear_down("tear_down");

// ------------------------------------------------------------------ methods

PyObject* start_up(PyObject* g, PyObject* const* a) {
  PyObject* env = a[1];  // a[0] is self, a[2] mod_config: neither is used
  Ref stock = rt::attr(rt::global(g, n_DEFAULT_ACCOUNT_TYPE).get(), n_STOCK);
  if (!stock) return nullptr;
  Ref accounts = rt::attr(rt::attr(rt::attr(env, n_config).get(), n_base).get(), n_accounts);
  if (!accounts) return nullptr;
  int has_stock = PySequence_Contains(accounts.get(), stock.get());
  if (has_stock < 0) return nullptr;
  if (has_stock) {
    // from . import api: loads the package's api module once per process
    Ref api;
    if (!rt::from_import(g, "", {"api"}, &api, 1)) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* tear_down(PyObject*, PyObject* const*) { Py_RETURN_NONE; }

const rt::FunctionDef kStartUp = {
    "start_up", "Optimizer2Mod.start_up", {"self", "env", "mod_config"}, start_up, nullptr, 9};
const rt::FunctionDef kTearDown = {
    "tear_down", "Optimizer2Mod.tear_down", {"self", "code", "exception"}, tear_down, nullptr, 14};

// ------------------------------------------------------------------ class statement

// The body of `class Optimizer2Mod(AbstractMod)`.
bool optimizer2_mod_body(rt::Module& m, PyObject* ns) {
  Ref start_up = m.function(kStartUp);
  if (!rt::set_item(ns, n_start_up.get(), start_up.get())) return false;
  Ref tear_down = m.function(kTearDown, rt::tuple({Py_None}));
  return rt::set_item(ns, n_tear_down.get(), tear_down.get());
}

}  // namespace

bool rt::module_body(rt::Module& m) {
  m.line = 1;
  if (!m.from_import("morvel.ostra.const", {"DEFAULT_ACCOUNT_TYPE"})) return false;
  m.line = 2;
  if (!m.from_import("morvel.ostra.interface", {"AbstractMod"})) return false;
  m.line = 3;
  if (!m.from_import("morvel.ostra.utils.logger", {"system_log"})) return false;
  m.line = 6;
  Ref bases = rt::tuple({m.get("AbstractMod").get()});
  return m.bind("Optimizer2Mod",
                rt::build_class(m, "Optimizer2Mod", bases.get(), optimizer2_mod_body));
}

extern "C" PyMODINIT_FUNC PyInit_mod() { return rt::init_module(); }
