// morvel.ostra.sdk.verbs: the click group `cli` of the `morvel` program and
// its commands.  Everything the commands call besides click, os and sys is
// imported inside the command, so `morvel --help` loads none of it.
#include "../runtime/runtime.h"

#include <iterator>
#include <vector>

// The three names the runtime is given for this module: the short name, which the PyInit_verbs
// entry point at the end must match, the dotted import name, and the same path written with
// backslashes.
const rt::ModuleInfo rt::kModule = {"verbs", "morvel.ostra.sdk.verbs", "morvel\\ostra\\sdk\\verbs"};

namespace {

using rt::Ref;

// Names the command bodies look up at call time, either in the module namespace through rt::global
// or as attributes. As namespace-scope objects they are built once when the library loads and are
// shared by every call.
rt::Name n_click("click"), n_os("os"), n_sys("sys"), n_path("path"), n_join("join"),
    n_exists("exists"), n_exit("exit"), n_echo("echo"), n_get_help("get_help"),
    n_update_data("update_data"), n_prompt("prompt"), n_get_license_info("get_license_info"),
    n_set_to_environ("set_to_environ"), n_str("str");

// ------------------------------------------------------------------ helpers

// `click.echo`, read where a call `click.echo(...)` reads it: before its
// argument is evaluated, which may run code that rebinds `click`.
Ref click_echo(PyObject* g) { return rt::attr(rt::global(g, n_click).get(), n_echo); }

// `os.path.join(directory, "bundle")`: the bundle proper inside a data bundle path.
Ref bundle_dir(PyObject* g, PyObject* data_bundle_path) {
  // `os` is fetched from the namespace on each call, so a rebinding of the module-level name is
  // seen, just as the equivalent Python expression would see it.
  Ref os = rt::global(g, n_os);
  Ref join = rt::attr(rt::attr(os.get(), n_path).get(), n_join);
  // Example: a path "/data" gives "/data/bundle" on POSIX. update-data tests this path for
  // existence, and check-data passes it to check_bundle_data.
  return rt::call(join.get(), {data_bundle_path, rt::str("bundle").get()});
}

// `click.option(*decls, **kwargs)`: one option decorator.
Ref option(rt::Module& m, std::initializer_list<const char*> decls,
           std::initializer_list<rt::Kw> kwargs) {
  // `click` is read from the module namespace at registration time, which is why module_body
  // imports click before any command is added.
  Ref factory = rt::attr(m.get("click").get(), "option");
  if (!factory) return Ref();
  // The positional declarations go into a fresh tuple and the keyword options into a fresh dict.
  // The dict is made only when the tuple was, so one null test covers both allocations.
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(decls.size())));
  Ref kw = Ref::steal(args ? PyDict_New() : nullptr);
  if (!kw) return Ref();
  Py_ssize_t i = 0;
  for (const char* d : decls) {
    PyObject* text = PyUnicode_FromString(d);
    if (!text) return Ref();
    PyTuple_SET_ITEM(args.get(), i++, text);  // steals the new reference
  }
  // A null value means the caller's earlier conversion failed, for instance a help string that
  // could not be built. Returning here keeps that pending error instead of handing click an
  // incomplete option.
  for (const rt::Kw& k : kwargs)
    if (!k.value || PyDict_SetItemString(kw.get(), k.name, k.value) < 0) return Ref();
  // The result is the option decorator itself; add_command applies it later.
  return Ref::steal(PyObject_Call(factory.get(), args.get(), kw.get()));
}

// `"<text>".format(value)`, as the help texts are filled at import.
Ref format(const char* text, PyObject* value) {
  // Example: "bundle 目录，默认为 {}" with the default path yields the help text with that path
  // substituted. The text is built once, when the option is made at import.
  Ref tmpl = rt::str(text);
  return rt::call(rt::attr(tmpl.get(), "format").get(), {value});
}

// A command's option decorators, each made by one function.  A list fixed
// at compile time: nothing is allocated when the library is loaded, where
// a failed allocation could not be reported.
using Options = std::initializer_list<Ref (*)(rt::Module&)>;

// Registers a command: `cli.command()` first, then the option decorators
// top to bottom, then the callback; the decorators apply bottom-up.
bool add_command(rt::Module& m, const rt::FunctionDef& def, Options options, Ref defaults = Ref(),
                 int first_default = -1) {
  // cli.command() is evaluated before any option decorator is built, matching Python's
  // top-to-bottom evaluation of a decorator stack.
  Ref command = rt::call(rt::attr(m.get("cli").get(), "command").get());
  if (!command) return false;
  std::vector<Ref> decorators;
  // Each maker is called in the listed order and its decorator kept. The first failure stops
  // registration with its error still set.
  for (auto make : options) {
    decorators.push_back(make(m));
    if (!decorators.back()) return false;
  }
  // The callback is wrapped as a Python function. `defaults` and `first_default` give the trailing
  // parameters their values when the function is called directly rather than through click.
  Ref target = m.function(def, std::move(defaults), first_default);
  // Applying the decorators in reverse means the last listed option wraps the callback first. With
  // options [A, B, C] the result is command(A(B(C(f)))), the same as writing @A, @B, @C above the
  // function. A failed step leaves target null, which ends the loop.
  for (auto it = decorators.rbegin(); it != decorators.rend() && target; ++it)
    target = rt::call(it->get(), {target.get()});
  target = rt::call(command.get(), {target.get()});
  // The finished command object is stored in the module under the function's own name;
  // print_update_data_help later reads `update_data` back from there.
  return m.bind(def.name, std::move(target));
}

// The `-d` / `--data-bundle-path` option shared by the data commands.
Ref data_bundle_path_option(rt::Module& m) {
  // click.Path with file_okay=False rejects a value that names an existing file.
  Ref path_type =
      rt::call(rt::attr(m.get("click").get(), "Path").get(), {}, {{"file_okay", Py_False}});
  // DEFAULT_BUNDLE_PATH must already be imported when this runs. It serves both as the option's
  // default and as part of its help text.
  Ref default_path = m.get("DEFAULT_BUNDLE_PATH");
  Ref help = format("bundle 目录，默认为 {}", default_path.get());
  return option(m, {"-d", "--data-bundle-path"},
                {{"type", path_type.get()}, {"default", default_path.get()}, {"help", help.get()}});
}

// A boolean switch that is False unless it is given on the command line.
Ref flag(rt::Module& m, const char* decl, const char* help_text) {
  Ref help = rt::str(help_text);
  return option(m, {decl}, {{"is_flag", Py_True}, {"default", Py_False}, {"help", help.get()}});
}

// ------------------------------------------------------------------ cli

PyObject* cli(PyObject*, rt::Args<rt::NoParams>) { Py_RETURN_NONE; }

// The group callback does nothing itself. Its docstring becomes the text of `morvel --help`.
const rt::FunctionDef kCli = rt::def<cli>(30, "cli", nullptr,
                                          "\n"
                                          "    输入 morvel [COMMAND] --help 查看命令详情\n"
                                          "    例如：morvel update-data --help\n"
                                          "    ");

// ------------------------------------------------------------------ license

const char* const kEnvNames[] = {"test", "inner", "dev", "uat", "wm", "wmout"};
// In show mode is_env_name compares only the first kShownEnvNames entries, so the array order
// matters. "wmout" must stay last to stay hidden, while storing accepts all six names.
constexpr size_t kShownEnvNames = 5;  // a stored "wmout" is not shown

// `click.echo(f"{prefix}{value}")`, one line of the show mode: a value's
// default format, which is not always its str() (str-based enumerations, say).
bool echo_labelled(PyObject* g, const char* prefix, PyObject* value) {
  // echo is fetched before the value is formatted, the order an f-string argument would impose.
  Ref echo = click_echo(g);
  Ref text = rt::str(prefix);
  if (!echo || !text) return false;
  // A null format spec gives format(value, ""), which is what an f-string substitution without a
  // spec produces.
  Ref shown = Ref::steal(PyObject_Format(value, nullptr));
  if (!shown) return false;
  Ref line = Ref::steal(PyUnicode_Concat(text.get(), shown.get()));
  // The echo call's result is discarded; only whether it raised matters.
  return static_cast<bool>(rt::call(echo.get(), {line.get()}));
}

// `click.echo(text)`
bool echo_text(PyObject* g, const char* text) {
  Ref echo = click_echo(g);
  Ref t = rt::str(text);
  return static_cast<bool>(rt::call(echo.get(), {t.get()}));
}

// `get_license_info(*args)` unpacked into the pair (user, secret).
bool license_info(PyObject* g, std::initializer_list<PyObject*> args, Ref& user, Ref& secret) {
  // user and secret are overwritten only on success; on failure they keep whatever they held
  // before.
  Ref info = rt::call(rt::global(g, n_get_license_info).get(), args);
  Ref pair[2];
  if (!info || !rt::unpack(info.get(), pair, 2)) return false;
  user = std::move(pair[0]);
  secret = std::move(pair[1]);
  return true;
}

// 1 when both are true, 0 when either is false, -1 on error.
int both_true(PyObject* a, PyObject* b) {
  // A t of 0 or -1 is returned as it is, so b is never tested when a is false, just as with
  // Python's `and`.
  int t = rt::truth(a);
  if (t <= 0) return t;
  return rt::truth(b);
}

// Whether `value` equals one of the first `count` environment names; -1 on error.
int is_env_name(PyObject* value, size_t count) {
  // The first nonzero comparison decides: a match gives 1 and an error gives -1. Example: "dev"
  // with count 5 matches at i=2, while "wmout" with count 5 returns 0.
  for (size_t i = 0; i < count; ++i) {
    int same = rt::equals(value, kEnvNames[i]);
    if (same != 0) return same;
  }
  return 0;
}

Ref show_license(PyObject* g) {
  Ref user, pw;
  // With no argument, get_license_info is asked for the stored user name and password.
  if (!license_info(g, {}, user, pw)) return Ref();
  int stored = both_true(user.get(), pw.get());
  if (stored < 0) return Ref();
  if (stored) {
    // The pair is printed only when both parts are set. Otherwise the app-key pair stored under
    // MORVEL_APPKEY_LICENSE is tried.
    if (!echo_labelled(g, "用户名: ", user.get()) || !echo_labelled(g, "密码: ", pw.get()))
      return Ref();
  } else {
    Ref key;  // the app_key parameter, overwritten by what is stored
    Ref variable = rt::str("MORVEL_APPKEY_LICENSE");
    // user is overwritten here as well, so a stored user name is not printed when only its
    // password was missing.
    if (!license_info(g, {variable.get()}, user, key)) return Ref();
    stored = both_true(user.get(), key.get());
    if (stored < 0) return Ref();
    if (stored &&
        (!echo_labelled(g, "用户名: ", user.get()) || !echo_labelled(g, "app_key: ", key.get())))
      return Ref();
  }

  // os.getenv returns None for an unset variable, and None is false, so nothing is printed in that
  // case.
  Ref getenv = rt::attr(rt::global(g, n_os).get(), "getenv");
  Ref env = rt::call(getenv.get(), {rt::str("morvelsdk_env").get()});
  if (!env) return Ref();
  int set = rt::truth(env.get());
  if (set < 0) return Ref();
  if (set) {
    // Only the first five names count here: with morvelsdk_env set to "wmout" nothing is printed,
    // though store_license accepts that value.
    int known = is_env_name(env.get(), kShownEnvNames);
    if (known < 0) return Ref();
    if (known && !echo_labelled(g, "当前环境: ", env.get())) return Ref();
  }
  // Show mode returns None even when nothing was stored, and then it prints nothing.
  return rt::none();
}

// `click.prompt(text, type=str)`, or with hide_input=True for a secret;
// `str` is a name like any other, read from the namespace.
Ref prompt_text(PyObject* g, const char* text, bool hidden = false) {
  // click.prompt, the text and `str` are read in that order, each at call time.
  Ref prompt = rt::attr(rt::global(g, n_click).get(), n_prompt);
  Ref t = rt::str(text);
  Ref str_type = rt::global(g, n_str);
  if (hidden)
    return rt::call(prompt.get(), {t.get()}, {{"type", str_type.get()}, {"hide_input", Py_True}});
  return rt::call(prompt.get(), {t.get()}, {{"type", str_type.get()}});
}

// The menu: which secret the user enters, "password" or "app-key".
Ref prompt_secret_kind(PyObject* g) {
  Ref prompt = rt::attr(rt::global(g, n_click).get(), n_prompt);
  Ref text = rt::str("请选择要输入的内容");
  // click.Choice limits the answer to the two listed texts, and pressing Enter takes "password".
  Ref choices = rt::list({rt::str("password").get(), rt::str("app-key").get()});
  Ref choice = rt::call(rt::attr(rt::global(g, n_click).get(), "Choice").get(), {choices.get()});
  Ref fallback = rt::str("password");
  return rt::call(prompt.get(), {text.get()},
                  {{"type", choice.get()}, {"default", fallback.get()}});
}

// `set_to_environ(variable, username + ":" + secret)`: the function is read
// before the additions, which may run code that rebinds it.
bool store_pair(PyObject* g, const char* variable, PyObject* username, PyObject* secret) {
  // The null checks are gathered into one test so that all three objects are fetched in source
  // order first.
  Ref set_to_environ = rt::global(g, n_set_to_environ);
  Ref name = rt::str(variable);
  Ref colon = rt::str(":");
  if (!set_to_environ || !name || !colon) return false;
  // `+` is Python addition, so text values "u" and "s" store "u:s". A username that is not text
  // raises TypeError here instead.
  Ref with_colon = Ref::steal(PyNumber_Add(username, colon.get()));
  if (!with_colon) return false;
  Ref value = Ref::steal(PyNumber_Add(with_colon.get(), secret));
  return static_cast<bool>(rt::call(set_to_environ.get(), {name.get(), value.get()}));
}

// Stores the secret under `variable` when it is true; false on error.
bool store_if_given(PyObject* g, const char* variable, PyObject* username, PyObject* secret) {
  // An empty string or None counts as not given: nothing is stored for it and no error results.
  int given = rt::truth(secret);
  if (given < 0) return false;
  return !given || store_pair(g, variable, username, secret);
}

Ref store_license(PyObject* g, PyObject* username_arg, PyObject* password_arg,
                  PyObject* app_key_arg, PyObject* env) {
  // Borrowed references are taken so that the prompts below can replace them with owned results
  // through the same Ref.
  Ref username = Ref::borrow(username_arg);
  Ref password = Ref::borrow(password_arg);
  Ref app_key = Ref::borrow(app_key_arg);

  // Only a missing user name (None) triggers the prompt; an empty string given on the command line
  // is kept as it is.
  if (username.get() == Py_None) {
    username = prompt_text(g, "请输入用户名");
    if (!username) return Ref();
    if (username.get() == Py_None) {
      if (!echo_text(g, "用户名不能为空")) return Ref();
      return rt::none();
    }
  }

  // The menu appears only when neither secret was given. Giving -p alone skips it and leaves
  // app_key None.
  if (password.get() == Py_None && app_key.get() == Py_None) {
    Ref opt = prompt_secret_kind(g);
    if (!opt) return Ref();
    int is_password = rt::equals(opt.get(), "password");
    if (is_password < 0) return Ref();
    if (is_password) {
      password = prompt_text(g, "请输入密码", true);
      if (!password) return Ref();
      if (password.get() == Py_None) {
        if (!echo_text(g, "密码不能为空")) return Ref();
        return rt::none();
      }
    } else {
      // The answer is compared again rather than assumed, so an answer matching neither choice
      // leaves both secrets None for the check below.
      int is_app_key = rt::equals(opt.get(), "app-key");
      if (is_app_key < 0) return Ref();
      if (is_app_key) {
        app_key = prompt_text(g, "请输入app-key");
        if (!app_key) return Ref();
        if (app_key.get() == Py_None) {
          if (!echo_text(g, "app_key不能为空")) return Ref();
          return rt::none();
        }
      }
    }
  }

  // Both are None here only after a menu answer that matched neither choice. The message is
  // printed, None is returned and nothing is stored.
  if (password.get() == Py_None && app_key.get() == Py_None) {
    if (!echo_text(g, "密码或app-key不能同时为空")) return Ref();
    return rt::none();
  }

  // The password is stored before the app key. Both may be stored in one call, each under its own
  // variable, and the second is skipped if the first fails.
  if (!store_if_given(g, "MORVEL_LICENSE", username.get(), password.get()) ||
      !store_if_given(g, "MORVEL_APPKEY_LICENSE", username.get(), app_key.get()))
    return Ref();

  // Storing accepts all six names, unlike show mode. An unknown or None env is silently not
  // stored.
  int known = is_env_name(env, std::size(kEnvNames));
  if (known < 0) return Ref();
  if (known) {
    Ref set_to_environ = rt::global(g, n_set_to_environ);
    if (!rt::call(set_to_environ.get(), {rt::str("morvelsdk_env").get(), env})) return Ref();
  }
  return rt::none();
}

// kCount is not a parameter. The other enumerators must match kLicenseParams one for one and in
// the same order, since a[...] indexes the arguments by enumerator.
enum class LicenseParam { username, password, app_key, show, env, kCount };
constexpr const char* kLicenseParams[] = {"username", "password", "app_key", "show", "env"};

PyObject* license(PyObject* g, rt::Args<LicenseParam> a) {
  using P = LicenseParam;
  // --show takes precedence: when it is true, every other option is ignored, --env included.
  int show_mode = rt::truth(a[P::show]);
  if (show_mode < 0) return nullptr;
  // release hands back the owned result, or null with the error set.
  if (show_mode) return show_license(g).release();
  return store_license(g, a[P::username], a[P::password], a[P::app_key], a[P::env]).release();
}

const rt::FunctionDef kLicense =
    rt::def<license>(40, "license", nullptr, kLicenseParams,
                     "\n"
                     "    配置 morvel 用户名和密码到环境变量\n"
                     "\n"
                     "    morvel license 进入交互模式\n"
                     "    morvel license -u [USERNAME] -p [PASSWORD] -k [APP_KEY] "
                     "配置当前环境的用户名和密码或app_key\n"
                     "    morvel license --show 显示配置的用户名和密码或app_key\n"
                     "    morvel license --env 配置morvel使用环境，互联网环境无需配置\n"
                     "    例如: morvel license -u [user] -p [password]\n"
                     "\n"
                     "    ");

// The makers are listed top to bottom, as the decorators would be written above the function;
// add_command applies them from the last one up.
constexpr Options kLicenseOptions = {
    [](rt::Module& m) {
      Ref help = rt::str("用户名");
      return option(m, {"--username", "-u"}, {{"help", help.get()}});
    },
    [](rt::Module& m) {
      Ref help = rt::str("密码");
      // hide_input is handed to click with this option's other settings.
      return option(m, {"--password", "-p"}, {{"hide_input", Py_True}, {"help", help.get()}});
    },
    [](rt::Module& m) {
      Ref help = rt::str("环境");
      return option(m, {"--env"}, {{"help", help.get()}});
    },
    [](rt::Module& m) {
      // --show has no help text, so it appears on the help page without a description.
      return option(m, {"--show"}, {{"is_flag", Py_True}, {"default", Py_False}});
    },
};

// The app key has no option: click never passes it, so it defaults to None.
bool add_license(rt::Module& m) {
  // One default, which first_default 2 places on the third parameter, app_key.
  Ref defaults = rt::tuple({Py_None});
  if (!defaults) return false;
  return add_command(m, kLicense, kLicenseOptions, std::move(defaults), 2);
}

// ------------------------------------------------------------------ shell

PyObject* shell(PyObject* g, rt::Args<rt::NoParams>) {
  Ref embed;
  // Only an ImportError is turned into the install hint. Any other failure while importing IPython
  // propagates.
  if (!rt::from_import(g, "IPython", {"embed"}, &embed)) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    if (!echo_text(g, "请安装ipython:pip install ipython")) return nullptr;
    Py_RETURN_NONE;
  }
  // embed() stays in the interactive shell until the user leaves it, and its result is discarded.
  if (!rt::call(embed.get())) return nullptr;
  Py_RETURN_NONE;
}

const rt::FunctionDef kShell =
    rt::def<shell>(100, "shell", nullptr, "打开 ipython 并执行 vdx.init");

// ------------------------------------------------------------------ update-data

// The help page of `update-data` itself, printed when nothing was selected.
Ref print_update_data_help(PyObject* g) {
  // click.Context is imported here rather than read as an attribute of the `click` global.
  Ref context_type;
  if (!rt::from_import(g, "click", {"Context"}, &context_type)) return Ref();
  // `update_data` here is the click command bound at registration, not the C function, so get_help
  // builds that command's full help page.
  Ref command = rt::global(g, n_update_data);
  Ref ctx = rt::call(context_type.get(), {command.get()});
  Ref echo = click_echo(g);  // `click.echo(update_data.get_help(ctx))`
  Ref help = rt::call(rt::attr(command.get(), n_get_help).get(), {ctx.get()});
  if (!rt::call(echo.get(), {help.get()})) return Ref();
  // The integer 1 becomes the callback's return value.
  return rt::integer(1);
}

// True when no kind of update was asked for.  `base` and `smart` are
// compared by identity, so a direct call with base=None is a selection.
int is_empty_selection(PyObject* base, PyObject* minbar, PyObject* tick, PyObject* smart) {
  // base is tested by identity against False, so any other object, even None or 0, counts as a
  // selection. Example: base=False, minbar=(), tick=(), smart=False gives 1.
  if (base != Py_False) return 0;
  int t = rt::truth(minbar);
  // A true value means something was selected, so 0 is returned; an error gives -1.
  if (t != 0) return t < 0 ? -1 : 0;
  t = rt::truth(tick);
  if (t != 0) return t < 0 ? -1 : 0;
  return smart == Py_False;
}

enum class UpdateDataParam {
  data_bundle_path,
  base,
  minbar,
  tick,
  with_derivatives,
  concurrency,
  smart,
  rebuild,
  kCount
};
constexpr const char* kUpdateDataParams[] = {
    "data_bundle_path", "base",        "minbar", "tick",
    "with_derivatives", "concurrency", "smart",  "rebuild"};

PyObject* update_data(PyObject* g, rt::Args<UpdateDataParam> a) {
  using P = UpdateDataParam;
  PyObject *data_bundle_path = a[P::data_bundle_path], *base = a[P::base], *minbar = a[P::minbar],
           *tick = a[P::tick], *with_derivatives = a[P::with_derivatives],
           *concurrency = a[P::concurrency], *smart = a[P::smart], *rebuild = a[P::rebuild];

  Ref init_vdx;
  // init_vdx is called before the selection is checked, so it runs even when only the help page
  // ends up printed.
  if (!rt::from_import(g, "morvel.ostra.utils.login", {"init_vdx"}, &init_vdx)) return nullptr;
  if (!rt::call(init_vdx.get())) return nullptr;

  int empty = is_empty_selection(base, minbar, tick, smart);
  if (empty < 0) return nullptr;
  if (empty) return print_update_data_help(g).release();

  // from_import fills the array in the order of the requested names.
  Ref updates[2];  // update_bundle_from_zuvazuv, update_bundle_from_exist_file
  Ref check_tick;
  if (!rt::from_import(g, "morvel.ostra.alpha.bundle",
                       {"update_bundle_from_zuvazuv", "update_bundle_from_exist_file"}, updates) ||
      !rt::from_import(g, "morvel.ostra.alpha.utils.scripts", {"check_tick"}, &check_tick))
    return nullptr;

  // Example: with data_bundle_path "/d", "/d/bundle" is checked, and check_tick runs only if that
  // path already exists.
  Ref bundle = bundle_dir(g, data_bundle_path);
  Ref os = rt::global(g, n_os);
  Ref exists = rt::call(rt::attr(rt::attr(os.get(), n_path).get(), n_exists).get(), {bundle.get()});
  int has_bundle = rt::truth(exists.get());
  if (has_bundle < 0) return nullptr;
  if (has_bundle && !rt::call(check_tick.get(), {bundle.get()})) return nullptr;

  // Everything is passed positionally in this order except rebuild, which goes by keyword.
  Ref success = rt::call(updates[0].get(),
                         {concurrency, data_bundle_path, base, minbar, tick, with_derivatives},
                         {{"rebuild", rebuild}});
  if (!success) return nullptr;

  // The smart pass runs after the selected update, and its result is folded in like Python's
  // `result and success`: a false result replaces success, a true one keeps it.
  int smart_on = rt::truth(smart);
  if (smart_on < 0) return nullptr;
  if (smart_on) {
    Ref result = rt::call(updates[1].get(), {concurrency, data_bundle_path});
    int ok = rt::truth(result.get());
    if (ok < 0) return nullptr;
    if (!ok) success = std::move(result);
  }

  // Example: the first update returns True and the smart pass returns False, so success is False
  // and sys.exit(1) is called.
  int ok = rt::truth(success.get());
  if (ok < 0) return nullptr;
  if (!ok) {
    Ref sys = rt::global(g, n_sys);
    Ref one = rt::integer(1);
    // sys.exit raises SystemExit, so the call fails and that exception leaves the command through
    // the null return.
    if (!rt::call(rt::attr(sys.get(), n_exit).get(), {one.get()})) return nullptr;
  }
  Py_RETURN_NONE;
}

// The `\b` line is click's marker for keeping the paragraph that follows unwrapped.
const rt::FunctionDef kUpdateData = rt::def<update_data>(
    120, "update_data", nullptr, kUpdateDataParams,
    "\n"
    "    更新运行回测所需的历史数据\n"
    "\n"
    "    \b\n"
    "    例如：\n"
    "    * 更新日线数据： morvel update-data --base\n"
    "    * 更新股票、期权分钟数据： morvel update-data --minbar stock --minbar option\n"
    "    * 更新鸡蛋期货合约tick数据： morvel update-data --tick JD\n"
    "    * 更新豆粕1905及其合约的衍生品tick数据： morvel update-data --tick M1905 "
    "--with-derivatives\n"
    "    * 更新已下载的分钟线和tick数据： morvel update-data --smart\n"
    "    ");

// "--minbar" / "--tick": repeatable texts, the tags of TAG_MAP listed in the help.
Ref market_option(rt::Module& m, const char* decl, const char* help_text) {
  // str.join iterates TAG_MAP, so every item it yields must be text. The joined list is fixed into
  // the help at import.
  Ref tags = m.get("TAG_MAP");
  Ref joined = rt::call(rt::attr(rt::str(", ").get(), "join").get(), {tags.get()});
  Ref help = format(help_text, joined.get());
  Ref string_type = rt::attr(m.get("click").get(), "STRING");
  // multiple=True makes click collect repeated uses into a tuple, which is empty when the option
  // is absent.
  return option(m, {decl},
                {{"type", string_type.get()}, {"multiple", Py_True}, {"help", help.get()}});
}

// This order sets the option order on the help page. It is independent of kUpdateDataParams
// because click passes the values by name.
constexpr Options kUpdateDataOptions = {
    data_bundle_path_option,
    [](rt::Module& m) {
      return flag(m, "--base", "更新基础数据及日线，注意：任何回测都需要依赖基础数据");
    },
    [](rt::Module& m) {
      return market_option(
          m, "--minbar", "更新分钟线数据，可选的参数值有 [{}] 或 underlying_symbol 或 market_code");
    },
    [](rt::Module& m) {
      return market_option(m, "--tick",
                           "更新tick数据，可选的参数值有 [{}] 或 underlying_symbol 或 market_code");
    },
    [](rt::Module& m) {
      return flag(m, "--with-derivatives", "更新分钟线和 tick 时同时更新选择的合约的衍生品数据");
    },
    [](rt::Module& m) {
      // click.INT converts the value, and 3 is used when -c is not given.
      Ref int_type = rt::attr(m.get("click").get(), "INT");
      Ref three = rt::integer(3);
      Ref help = rt::str("并行的线程数量，需要低于 zuvazuv 的最大可用连接数");
      return option(m, {"-c", "--concurrency"},
                    {{"type", int_type.get()}, {"default", three.get()}, {"help", help.get()}});
    },
    [](rt::Module& m) {
      return flag(m, "--smart",
                  "检索本地已经存在的分钟线和 tick 数据，增量更新对应品种的数据和日线数据");
    },
    [](rt::Module& m) {
      return flag(m, "--rebuild", "将指定的合约 h5 文件从头进行更新，仅对--minbar、--tick生效");
    },
};

// ------------------------------------------------------------------ check-data

// The built-in `any`, taken once at import.
rt::Kept builtin_any;

// Looked up as the module's own code would: its namespace, then its built-ins.
bool capture_builtins(rt::Module& m) {
  // A failed lookup leaves builtin_any empty and fails the module's initialization.
  builtin_any.set(m.get("any"));
  return static_cast<bool>(builtin_any);
}

// `not any([minbar, daybar])`; -1 on error.
int nothing_selected(PyObject* minbar, PyObject* daybar) {
  // Example: minbar False and daybar False give any([False, False]), which is False, so 1 is
  // returned and both checks run.
  Ref selection = rt::list({minbar, daybar});
  Ref some = rt::call(builtin_any.get(), {selection.get()});
  int t = rt::truth(some.get());
  return t < 0 ? -1 : !t;
}

// 1 when the check runs: its flag is true or no flag was given; -1 on error.
int check_runs(PyObject* flag, int check_all) {
  // Example: --minbar alone gives check_all 0. The minbar check then runs because its flag is
  // true, and the daybar check does not because its flag is false.
  int t = rt::truth(flag);
  return t != 0 ? t : check_all;
}

enum class CheckDataParam { data_bundle_path, minbar, daybar, kCount };
constexpr const char* kCheckDataParams[] = {"data_bundle_path", "minbar", "daybar"};

PyObject* check_data(PyObject* g, rt::Args<CheckDataParam> a) {
  using P = CheckDataParam;
  PyObject *data_bundle_path = a[P::data_bundle_path], *minbar = a[P::minbar],
           *daybar = a[P::daybar];

  int check_all = nothing_selected(minbar, daybar);
  if (check_all < 0) return nullptr;

  Ref check_min_bar_data, check_bundle_data;
  // Both functions are imported before either check runs, so an import failure stops the command
  // before any check is done.
  if (!rt::from_import(g, "morvel.ostra.alpha.bundle", {"check_min_bar_data"},
                       &check_min_bar_data) ||
      !rt::from_import(g, "morvel.ostra.verbs.bundle", {"check_bundle_data"}, &check_bundle_data))
    return nullptr;

  int run = check_runs(minbar, check_all);
  if (run < 0) return nullptr;
  // The minbar check gets the bundle path as given; the daybar check gets its bundle subdirectory.
  if (run && !rt::call(check_min_bar_data.get(), {data_bundle_path})) return nullptr;

  run = check_runs(daybar, check_all);
  if (run < 0) return nullptr;
  if (run && !rt::call(check_bundle_data.get(), {bundle_dir(g, data_bundle_path).get()}))
    return nullptr;
  Py_RETURN_NONE;
}

const rt::FunctionDef kCheckData = rt::def<check_data>(176, "check_data", nullptr, kCheckDataParams,
                                                       "\n"
                                                       "        检查bundle中的数据是否正确\n"
                                                       "    ");

constexpr Options kCheckDataOptions = {
    data_bundle_path_option,
    [](rt::Module& m) { return flag(m, "--minbar", "检查分钟数据是否异常"); },
    [](rt::Module& m) { return flag(m, "--daybar", "检查日线数据是否异常"); },
};

// ------------------------------------------------------------------ download-data

enum class DownloadDataParam { data_bundle_path, sample, file_path, kCount };
constexpr const char* kDownloadDataParams[] = {"data_bundle_path", "sample", "file_path"};

PyObject* download_data(PyObject* g, rt::Args<DownloadDataParam> a) {
  using P = DownloadDataParam;
  Ref download_simple_bundle;
  if (!rt::from_import(g, "morvel.ostra.alpha.bundle", {"download_simple_bundle"},
                       &download_simple_bundle))
    return nullptr;
  // The path goes positionally and sample and file_path go by keyword. download_simple_bundle's
  // result becomes the command's result.
  return rt::call(download_simple_bundle.get(), {a[P::data_bundle_path]},
                  {{"sample", a[P::sample]}, {"file_path", a[P::file_path]}})
      .release();
}

const rt::FunctionDef kDownloadData =
    rt::def<download_data>(200, "download_data", nullptr, kDownloadDataParams,
                           "\n"
                           "    下载样例回测数据。\n"
                           "    下载样例数据不使用morvel流量。\n"
                           "    ");

constexpr Options kDownloadDataOptions = {
    data_bundle_path_option,
    [](rt::Module& m) {
      Ref help = rt::str("下载数据样例");
      // As a flag with no default, click supplies False when --sample is absent, so the True
      // default in add_download_data applies only to direct calls.
      return option(m, {"--sample"}, {{"is_flag", Py_True}, {"help", help.get()}});
    },
    [](rt::Module& m) {
      Ref help = rt::str("指定的压缩文件包");
      return option(m, {"-f", "--file-path"}, {{"help", help.get()}});
    },
};

// A direct call with only a path asks for the sample; click always passes all three.
bool add_download_data(rt::Module& m) {
  Ref defaults = rt::tuple({Py_True, Py_None});
  if (!defaults) return false;
  return add_command(m, kDownloadData, kDownloadDataOptions, std::move(defaults));
}

// ------------------------------------------------------------------ the group

bool build_group(rt::Module& m) {
  // Builds cli = click.group()(click.help_option("-h", "--help")(callback)), so -h works alongside
  // --help.
  Ref click = m.get("click");
  Ref group = rt::call(rt::attr(click.get(), "group").get());
  Ref help_option = rt::call(rt::attr(click.get(), "help_option").get(),
                             {rt::str("-h").get(), rt::str("--help").get()});
  if (!group || !help_option) return false;
  Ref callback = m.function(kCli);
  Ref with_help = rt::call(help_option.get(), {callback.get()});
  // The group is bound as `cli` before any command is added, because add_command reads `cli` from
  // the module.
  return m.bind("cli", rt::call(group.get(), {with_help.get()}));
}

}  // namespace

bool rt::module_body(rt::Module& m) {
  // `any` is captured first, before the imports bind any other names.
  if (!capture_builtins(m.at(1))) return false;
  // The imports run in order, and the first failure stops the module's initialization with its
  // error set.
  if (!m.import("importlib") || !m.import("os") || !m.import("warnings") || !m.import("sys") ||
      !m.import("click"))
    return false;
  // DEFAULT_BUNDLE_PATH and TAG_MAP must be bound before the data commands' options are built
  // below.
  if (!m.at(8).from_import("morvel.ostra.sdk.const",
                           {"DEFAULT_BUNDLE_PATH", "TAG_MAP", "CONCERNED_PACKAGES"}))
    return false;
  // These two functions are bound here at import but are read from the namespace only when license
  // runs.
  if (!m.at(9).from_import("morvel.ostra.sdk.license_helper",
                           {"get_license_info", "set_to_environ"}))
    return false;
  // The group is built first because every command registration after it calls cli.command().
  if (!build_group(m.at(28))) return false;
  if (!add_license(m.at(33))) return false;
  if (!add_command(m.at(98), kShell, {})) return false;
  if (!add_command(m.at(108), kUpdateData, kUpdateDataOptions)) return false;
  if (!add_command(m.at(172), kCheckData, kCheckDataOptions)) return false;
  return add_download_data(m.at(196));
}

// CPython finds the extension by its PyInit_ function, whose suffix must match the module's last
// name component, "verbs".
PyMODINIT_FUNC PyInit_verbs() { return rt::init_module(); }
