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

enum class StartUpParam { self, env, mod_config, kCount };
constexpr const char* kStartUpParams[] = {"self", "env", "mod_config"};

// Neither self nor mod_config is used.
PyObject* start_up(PyObject* g, rt::Args<StartUpParam> a) {
  // Each rt::attr step returns an empty Ref when its object is null or an error is pending, so a
  // failure anywhere in these two lines surfaces only as a null `accounts`, checked next.
  PyObject* env = a[StartUpParam::env];
  Ref stock = rt::attr(rt::global(g, n_DEFAULT_ACCOUNT_TYPE).get(), n_STOCK);
  Ref accounts = rt::attr(rt::attr(rt::attr(env, n_config).get(), n_base).get(), n_accounts);
  if (!accounts) return nullptr;
  // PySequence_Contains gives -1 on error, 0 or 1 otherwise, so the negative case must return
  // before the truth test.
  int has_stock = PySequence_Contains(accounts.get(), stock.get());
  if (has_stock < 0) return nullptr;
  if (has_stock) {
    // from . import api: loads the package's api module once per process
    Ref api;
    // The imported module is dropped when `api` leaves scope; the import's side effect of loading
    // it is all that is wanted.
    if (!rt::from_import(g, "", {"api"}, &api, 1)) return nullptr;
  }
  Py_RETURN_NONE;
}

enum class TearDownParam { self, code, exception, kCount };
constexpr const char* kTearDownParams[] = {"self", "code", "exception"};

// Every argument is ignored; the call only answers None.
PyObject* tear_down(PyObject*, rt::Args<TearDownParam>) { Py_RETURN_NONE; }

const rt::FunctionDef kStartUp =
    rt::def<start_up>(9, "start_up", "Optimizer2Mod.start_up", kStartUpParams);
const rt::FunctionDef kTearDown =
    rt::def<tear_down>(14, "tear_down", "Optimizer2Mod.tear_down", kTearDownParams);

// ------------------------------------------------------------------ class statement

// The body of `class Optimizer2Mod(AbstractMod)`.
bool optimizer2_mod_body(rt::Module& m, PyObject* ns) {
  Ref start_up = m.function(kStartUp);
  if (!rt::set_item(ns, n_start_up.get(), start_up.get())) return false;
  // The one default, None, falls on the last parameter: first_default is left negative, so it
  // becomes 3 - 1 = 2, `exception`, and tear_down accepts just self and code.
  Ref tear_down = m.function(kTearDown, rt::tuple({Py_None}));
  return rt::set_item(ns, n_tear_down.get(), tear_down.get());
}

}  // namespace

bool rt::module_body(rt::Module& m) {
  if (!m.at(1).from_import("morvel.ostra.const", {"DEFAULT_ACCOUNT_TYPE"})) return false;
  if (!m.at(2).from_import("morvel.ostra.interface", {"AbstractMod"})) return false;
  if (!m.at(3).from_import("morvel.ostra.utils.logger", {"system_log"})) return false;
  // Should the lookup fail, tuple returns an empty Ref, and build_class then fails on the null
  // bases.
  Ref bases = rt::tuple({m.at(6).get("AbstractMod").get()});
  return m.bind("Optimizer2Mod",
                rt::build_class(m, "Optimizer2Mod", bases.get(), optimizer2_mod_body));
}

PyMODINIT_FUNC PyInit_mod() { return rt::init_module(); }
