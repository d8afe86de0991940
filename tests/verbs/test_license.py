import json
import types

import click
import pexpect
import pytest

from support import click_error
from terminal import needs_terminal_control


MENU = "请选择要输入的内容 (password, app-key) [password]: "
ENV_NAMES = ["test", "inner", "dev", "uat", "wm", "wmout"]


@pytest.fixture
def stored(verbs, calls, record, monkeypatch):
    """Recorders in place of the settings store; returns the log of
    set_to_environ calls as (variable, value) pairs."""
    monkeypatch.setattr(verbs, "set_to_environ", record("set"))
    monkeypatch.setattr(verbs, "get_license_info", record("get", (None, None)))
    return lambda: [args for name, args, _ in calls if name == "set"]


# ------------------------------------------------------------------ store mode

@pytest.mark.parametrize("args, input, stores, output", [
    pytest.param(["-u", "alice", "-p", "secret"], None,
                 [("MORVEL_LICENSE", "alice:secret")], "", id="both-given"),
    pytest.param(["-p", "secret"], "bob\n",
                 [("MORVEL_LICENSE", "bob:secret")], "请输入用户名: bob\n", id="asks-user-only"),
    pytest.param(["-u", "alice"], "app-key\nKEY\n",
                 [("MORVEL_APPKEY_LICENSE", "alice:KEY")],
                 MENU + "app-key\n请输入app-key: KEY\n", id="menu-app-key"),
    pytest.param(["-u", "alice"], "\npw\n",
                 [("MORVEL_LICENSE", "alice:pw")],
                 MENU + "\n请输入密码: \n", id="menu-default-password-hidden"),
    pytest.param(["--env", "dev"], "carol\npassword\npw\n",
                 [("MORVEL_LICENSE", "carol:pw"), ("morvelsdk_env", "dev")],
                 "请输入用户名: carol\n" + MENU + "password\n请输入密码: \n", id="env-still-asks"),
    pytest.param(["-u", "a", "-p", "s", "--env", "prod"], None,
                 [("MORVEL_LICENSE", "a:s")], "", id="unknown-env-ignored"),
    pytest.param(["-u", "a", "-p", "", "--env", "uat"], None,
                 [("morvelsdk_env", "uat")], "", id="empty-password-not-stored"),
    pytest.param(["-u", "", "-p", "s"], None,
                 [("MORVEL_LICENSE", ":s")], "", id="empty-user-not-asked"),
    pytest.param(["-u", "a:b", "-p", "c:d"], None,
                 [("MORVEL_LICENSE", "a:b:c:d")], "", id="colons-unescaped"),
    pytest.param(["--show", "-u", "a", "-p", "b", "--env", "dev"], None,
                 [], "", id="show-ignores-the-rest"),
])
def test_store(run, stored, args, input, stores, output):
    result = run(["license", *args], input)
    assert result.exit_code == 0, result.output
    assert stored() == stores
    assert result.output == output


@pytest.mark.parametrize("env", ENV_NAMES)
def test_every_environment_name_is_stored(run, stored, env):
    result = run(["license", "-u", "a", "-p", "s", "--env", env])
    assert result.exit_code == 0
    assert stored() == [("MORVEL_LICENSE", "a:s"), ("morvelsdk_env", env)]


def test_k_is_not_an_option(run, stored):
    result = run(["license", "-u", "a", "-k", "key"])
    assert result.exit_code == 2
    assert f"Error: {click_error(['-k'])}" in result.output.splitlines()
    assert stored() == []


@pytest.fixture
def scripted_click(verbs, calls, record, monkeypatch):
    """A `click` whose prompt gives scripted answers, to reach the answers a
    real terminal never gives (None).  Choice and echo stay click's own."""
    answers = {}

    def prompt(text, **kwargs):
        calls.append(("prompt", (text,), kwargs))
        return answers[text]

    fake = types.SimpleNamespace(prompt=prompt, Choice=click.Choice,
                                 echo=record("echo"))
    monkeypatch.setattr(verbs, "click", fake)
    return answers


@pytest.mark.parametrize("kwargs, answers, message", [
    (dict(username=None, password="p"), {"请输入用户名": None}, "用户名不能为空"),
    (dict(username="a", password=None), {"请选择要输入的内容": "password", "请输入密码": None},
     "密码不能为空"),
    (dict(username="a", password=None), {"请选择要输入的内容": "app-key", "请输入app-key": None},
     "app_key不能为空"),
    (dict(username="a", password=None), {"请选择要输入的内容": "other"},
     "密码或app-key不能同时为空"),
])
def test_missing_answer_stops_with_message(verbs, calls, stored, scripted_click, kwargs,
                                           answers, message):
    scripted_click.update(answers)
    # app_key is left out: the callback's own default (None) applies.
    assert verbs.license.callback(show=False, env="dev", **kwargs) is None
    assert calls[-1] == ("echo", (message,), {})
    assert stored() == []


def test_prompt_arguments(verbs, calls, stored, scripted_click):
    scripted_click.update({"请输入用户名": "u", "请选择要输入的内容": "password",
                           "请输入密码": "pw"})
    verbs.license.callback(username=None, password=None, show=False, env=None)
    prompts = [(args[0], kwargs) for name, args, kwargs in calls if name == "prompt"]
    assert [text for text, _ in prompts] == ["请输入用户名", "请选择要输入的内容", "请输入密码"]
    user_kw, menu_kw, password_kw = (kw for _, kw in prompts)
    assert user_kw == {"type": str}
    assert list(menu_kw) == ["type", "default"] and menu_kw["default"] == "password"
    assert isinstance(menu_kw["type"], click.Choice)
    assert list(menu_kw["type"].choices) == ["password", "app-key"]  # a tuple from click 8.2 on
    assert list(password_kw.items()) == [("type", str), ("hide_input", True)]
    assert stored() == [("MORVEL_LICENSE", "u:pw")]


def test_non_string_user_name_meets_interpreter_addition(verbs, stored):
    with pytest.raises(TypeError):
        verbs.license.callback(username=7, password="x", show=False, env=None)
    assert stored() == []


def test_callback_signature(verbs):
    cb = verbs.license.callback
    assert cb.__code__.co_varnames == ("username", "password", "app_key", "show", "env")
    with pytest.raises(TypeError, match=r"^license\(\) takes at most 5 positional arguments"):
        cb(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError, match="unexpected keyword argument 'key'"):
        cb(username="a", password="b", show=True, env=None, key=1)
    with pytest.raises(TypeError, match=r"^license\(\) takes at least 4"):
        cb(username="a", password="b", env=None)  # show has no default


# ------------------------------------------------------------------ show mode

@pytest.fixture
def licence_store(verbs, record, monkeypatch):
    """get_license_info answering from a dict keyed by its argument tuple."""
    table = {}
    monkeypatch.setattr(verbs, "get_license_info",
                        record("get", lambda *args: table[args]))
    monkeypatch.setattr(verbs, "set_to_environ", record("set"))
    return table


NOTHING = (None, None)
APPKEY = ("MORVEL_APPKEY_LICENSE",)


class Formatted:
    """A value whose default format is not its str()."""

    def __str__(self):
        return "str"

    def __format__(self, spec):
        return "format" + spec


@pytest.mark.parametrize("pw_pair, key_pair, env, output, reads", [
    (NOTHING, NOTHING, None, "", [(), APPKEY]),
    (NOTHING, NOTHING, "dev", "当前环境: dev\n", [(), APPKEY]),
    (("alice", "pw"), ("bob", "key"), None, "用户名: alice\n密码: pw\n", [()]),
    (("alice", ""), ("bob", "key"), None, "用户名: bob\napp_key: key\n", [(), APPKEY]),
    ((None, "pw"), ("", "key"), None, "", [(), APPKEY]),
    (("alice", "pw"), NOTHING, "wmout", "用户名: alice\n密码: pw\n", [()]),
    (NOTHING, NOTHING, "prod", "", [(), APPKEY]),
    ((42, 3.5), NOTHING, None, "用户名: 42\n密码: 3.5\n", [()]),
    (["alice", "pw"], NOTHING, None, "用户名: alice\n密码: pw\n", [()]),
    ((Formatted(), Formatted()), NOTHING, None, "用户名: format\n密码: format\n", [()]),
])
def test_show(run, calls, licence_store, monkeypatch, pw_pair, key_pair, env, output, reads):
    licence_store[()] = pw_pair
    licence_store[APPKEY] = key_pair
    if env is not None:
        monkeypatch.setenv("morvelsdk_env", env)
    result = run(["license", "--show"])
    assert result.exit_code == 0, result.output
    assert result.output == output
    assert [args for name, args, _ in calls] == reads  # and nothing stored


@pytest.mark.parametrize("env", ENV_NAMES)
def test_show_environment_names(run, licence_store, monkeypatch, env):
    licence_store[()] = licence_store[APPKEY] = NOTHING
    monkeypatch.setenv("morvelsdk_env", env)
    shown = run(["license", "--show"]).output
    assert shown == ("" if env == "wmout" else "当前环境: %s\n" % env)


@pytest.mark.parametrize("value, message", [
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    (iter("abc"), "too many values to unpack (expected 2)"),
    (("a",), "need more than 1 value to unpack"),
    ([], "need more than 0 values to unpack"),
    (iter(["a"]), "need more than 1 value to unpack"),
])
def test_show_unpack_errors(verbs, licence_store, value, message):
    licence_store[()] = value
    with pytest.raises(ValueError) as err:
        verbs.license.callback(username=None, password=None, show=True, env=None)
    assert str(err.value) == message


def test_show_reads_the_pair_through_any_iterable(verbs, licence_store, capsys):
    licence_store[()] = (x for x in ("u", "p"))
    verbs.license.callback(username=None, password=None, show=True, env=None)
    assert capsys.readouterr().out == "用户名: u\n密码: p\n"


def test_show_uses_names_rebound_after_import(run, verbs, monkeypatch):
    # get_license_info and os are read from the module at each call.
    monkeypatch.setattr(verbs, "get_license_info", lambda *a: ("late", "bound"))
    monkeypatch.setattr(verbs, "os", types.SimpleNamespace(getenv=lambda name: "uat"))
    assert run(["license", "--show"]).output == "用户名: late\n密码: bound\n当前环境: uat\n"


# ------------------------------------------------------------------ evaluation order

# The callback as Python runs it: every name read from its namespace when it is
# used, and in a call the function expression before the arguments.
PLAIN_LICENSE = """
def license(username, password, app_key=None, show=False, env=None):
    if show:
        user, pw = get_license_info()
        if user and pw:
            click.echo(f"用户名: {user}")
            click.echo(f"密码: {pw}")
        else:
            user, app_key = get_license_info("MORVEL_APPKEY_LICENSE")
            if user and app_key:
                click.echo(f"用户名: {user}")
                click.echo(f"app_key: {app_key}")
        ENV = os.getenv("morvelsdk_env")
        if ENV and ENV in ["test", "inner", "dev", "uat", "wm"]:
            click.echo(f"当前环境: {ENV}")
        return
    if username is None:
        username = click.prompt("请输入用户名", type=str)
        if username is None:
            click.echo("用户名不能为空")
            return
    if password is None and app_key is None:
        opt = click.prompt("请选择要输入的内容", type=click.Choice(["password", "app-key"]),
                           default="password")
        if opt == "password":
            password = click.prompt("请输入密码", type=str, hide_input=True)
            if password is None:
                click.echo("密码不能为空")
                return
        elif opt == "app-key":
            app_key = click.prompt("请输入app-key", type=str)
            if app_key is None:
                click.echo("app_key不能为空")
                return
    if password is None and app_key is None:
        click.echo("密码或app-key不能同时为空")
        return
    if password:
        set_to_environ("MORVEL_LICENSE", username + ":" + password)
    if app_key:
        set_to_environ("MORVEL_APPKEY_LICENSE", username + ":" + app_key)
    if env in ["test", "inner", "dev", "uat", "wm", "wmout"]:
        set_to_environ("morvelsdk_env", env)
"""

def logged(name, log, result=None):
    """A function that logs its calls and returns `result` (or result(*args))."""
    def call(*args, **kwargs):
        log.append(("call", name, args, kwargs))
        return result(*args, **kwargs) if callable(result) else result
    return call


class LoggedModule:
    """Stands in for click or os: logs each attribute read, and hands out
    functions that log their calls; `results` gives their results by name."""

    def __init__(self, name, log, **results):
        self._name, self._log, self._results = name, log, results

    def __getattr__(self, attribute):
        name = f"{self._name}.{attribute}"
        self._log.append(("get", name))
        return logged(name, self._log, self._results.get(attribute))


class Hooked(str):
    """A text that logs being added to or formatted, then runs `then`."""

    def __new__(cls, text, log, then=lambda: None):
        self = super().__new__(cls, text)
        self.log, self.then = log, then
        return self

    def __add__(self, other):
        self.log.append(("add", str(self), other))
        self.then()
        return str(self) + other

    def __format__(self, spec):
        self.log.append(("format", str(self)))
        self.then()
        return str(self)


def with_host(ns, log, pairs=(NOTHING, NOTHING), env=None):
    """click and os that log, get_license_info answering `pairs` in turn."""
    answers = iter(pairs)
    ns["click"] = LoggedModule("click", log)
    ns["os"] = LoggedModule("os", log, getenv=env)
    ns["get_license_info"] = logged("get_license_info", log, lambda *args: next(answers))
    ns["set_to_environ"] = logged("set_to_environ", log)


def store_rebinding_set_to_environ(ns, log):
    with_host(ns, log)
    late = logged("late set_to_environ", log)
    user = Hooked("alice", log, then=lambda: ns.__setitem__("set_to_environ", late))
    return dict(username=user, password="pw", app_key="key", show=False, env="dev")


def store_without_set_to_environ(ns, log):
    with_host(ns, log)
    del ns["set_to_environ"]
    return dict(username=Hooked("alice", log), password="pw", show=False, env=None)


def show_rebinding_click(ns, log):
    late = LoggedModule("late click", log)
    user = Hooked("alice", log, then=lambda: ns.__setitem__("click", late))
    with_host(ns, log, pairs=[(user, Hooked("pw", log))])
    return dict(username=None, password=None, show=True, env=None)


def show_app_key_without_click(ns, log):
    with_host(ns, log, pairs=[(None, None), (Hooked("bob", log), "key")])
    del ns["click"]
    return dict(username=None, password=None, show=True, env=None)


def show_environment_rebinding_click(ns, log):
    late = LoggedModule("late click", log)
    with_host(ns, log, env=lambda name: Hooked("dev", log,
                                              then=lambda: ns.__setitem__("click", late)))
    return dict(username=None, password=None, show=True, env=None)


def prompts_with_str_rebound(ns, log):
    with_host(ns, log)
    answers = {"请输入用户名": "bob", "请选择要输入的内容": "password", "请输入密码": "pw"}
    ns["click"] = LoggedModule("click", log, prompt=lambda text, **kwargs: answers[text])
    ns["str"] = "str as rebound in the namespace"
    return dict(username=None, password=None, show=False, env=None)


@pytest.mark.parametrize("scenario", [
    store_rebinding_set_to_environ, store_without_set_to_environ, show_rebinding_click,
    show_app_key_without_click, show_environment_rebinding_click, prompts_with_str_rebound,
], ids=lambda f: f.__name__)
def test_names_are_read_when_python_reads_them(verbs, verbs_namespace, scenario):
    # Run through the module's callback and through the plain rendition above,
    # each with its own namespace: the same steps in the same order, the same
    # calls and the same outcome.
    plain_ns = {}
    exec(PLAIN_LICENSE, plain_ns)
    runs = []
    for callback, ns in [(verbs.license.callback, verbs_namespace),
                         (plain_ns["license"], plain_ns)]:
        log = []
        kwargs = scenario(ns, log)
        try:
            result = ("returned", callback(**kwargs))
        except Exception as e:  # compared by type and text
            result = (type(e), str(e))
        runs.append((log, result))
    module_run, plain_run = runs
    assert plain_run[1][0] in ("returned", NameError)  # the scenario itself ran as meant
    assert module_run == plain_run


# ------------------------------------------------------------------ real program

def test_store_then_show_in_new_processes(morvel):
    stored = morvel("license", "-u", "alice", "-p", "secret", "--env", "wm")
    assert (stored.returncode, stored.stdout) == (0, "")
    shown = morvel("license", "--show")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout == "用户名: alice\n密码: secret\n当前环境: wm\n"


@needs_terminal_control
def test_terminal_menu_rejects_then_hides_password(spawn, tmp_path):
    child = spawn("license", "-u", "alice")
    child.expect_exact(MENU)
    child.sendline("nope")
    child.expect_exact("Error: 'nope' is not one of 'password', 'app-key'.")
    child.expect_exact(MENU)
    child.sendline("password")
    child.expect_exact("请输入密码: ")
    child.sendline("s3cret")
    child.expect(pexpect.EOF)
    child.close()
    assert "s3cret" not in child.before
    assert child.exitstatus == 0
    settings = json.loads((tmp_path / "config" / "settings.json").read_text())
    assert settings == {"MORVEL_LICENSE": "alice:s3cret"}


@needs_terminal_control
def test_terminal_app_key_through_menu(spawn, morvel):
    child = spawn("license", "-u", "alice")
    child.expect_exact(MENU)
    child.sendline("app-key")
    child.expect_exact("请输入app-key: ")
    child.sendline("K-1")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    shown = morvel("license", "--show")
    assert shown.stdout == "用户名: alice\napp_key: K-1\n"


@needs_terminal_control
@pytest.mark.parametrize("interrupt", ["sendintr", "sendeof"])
def test_interrupted_prompt_aborts(spawn, tmp_path, interrupt):
    child = spawn("license")
    child.expect_exact("请输入用户名: ")
    getattr(child, interrupt)()
    # A Ctrl-C that arrives after the prompt is written but before the read
    # begins only sets the interpreter's flag, and the read then waits; the
    # next Ctrl-C interrupts it, as it would for a user.  End of input needs
    # no second try: it waits in the terminal until read.
    for _ in range(15):
        if child.expect_exact(["Aborted!", pexpect.TIMEOUT], timeout=2) == 0:
            break
        assert interrupt == "sendintr", child.before
        child.sendintr()
    else:
        raise AssertionError(f"not aborted: {child.before!r}")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert not (tmp_path / "config" / "settings.json").exists()
