"""The type stubs (.pyi) say what the runtime takes: for every public function, class
constructor and method, the parameter names, kinds and defaults of the stub equal the
runtime's. pybind11 functions carry their signatures in the first docstring line(s),
one per overload."""

import ast
import inspect
import re
from pathlib import Path

import pytest

import quorvex
from quorvex import builder, pwl

PACKAGE = Path(quorvex.__file__).parent
MODULES = {"__init__": quorvex, "builder": builder, "pwl": pwl}
NO_DEFAULT = inspect.Parameter.empty


def stub_parameters(function):
    """[(name, kind, default)] of an ast function; default "..." is any value."""
    args = function.args
    out = []
    positional = args.posonlyargs + args.args
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for arg, default in zip(positional, defaults):
        out.append((arg.arg, "positional", default))
    if args.vararg:
        out.append((args.vararg.arg, "*args", NO_DEFAULT))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, "keyword", NO_DEFAULT if default is None else default))
    if args.kwarg:
        out.append((args.kwarg.arg, "**kwargs", NO_DEFAULT))
    result = []
    for name, kind, default in out:
        if default is not NO_DEFAULT:
            default = ast.literal_eval(default)
        result.append((name, kind, default))
    return result[1:] if result and result[0][0] == "self" else result


def runtime_signatures(function):
    """One parameter list per overload of a pybind11 function, or inspect's for Python."""
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        signature = None
    if signature is not None and not (function.__doc__ or "").startswith(function.__name__ + "("):
        kinds = {inspect.Parameter.KEYWORD_ONLY: "keyword", inspect.Parameter.VAR_POSITIONAL: "*args",
                 inspect.Parameter.VAR_KEYWORD: "**kwargs"}
        params = [(p.name, kinds.get(p.kind, "positional"), p.default) for p in signature.parameters.values()]
        return [params[1:] if params and params[0][0] == "self" else params]
    lines = re.findall(r"^(?:\d+\. )?" + re.escape(function.__name__) + r"\((.*)\) -> .*$", function.__doc__, re.M)
    lines = [line for line in lines if line != "*args, **kwargs"]
    assert lines, f"no signature in the docstring of {function.__name__}"
    signatures = []
    for line in lines:
        # Annotations are dropped: only names, kinds and defaults are compared.
        tree = ast.parse(f"def f({line}): pass").body[0]
        for arg in tree.args.posonlyargs + tree.args.args + tree.args.kwonlyargs:
            arg.annotation = None
        signatures.append(stub_parameters(tree))
    return signatures


def stubs():
    """(qualified name, runtime object, [stub parameter lists]) for every function in the stubs."""
    for module_name, module in MODULES.items():
        tree = ast.parse((PACKAGE / f"{module_name}.pyi").read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                yield f"{module.__name__}.{node.name}", getattr(module, node.name), [node]
            elif isinstance(node, ast.ClassDef):
                cls = getattr(module, node.name)
                methods = {}
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        if any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                            assert isinstance(inspect.getattr_static(cls, item.name), property), item.name
                            continue
                        methods.setdefault(item.name, []).append(item)
                for name, functions in methods.items():
                    yield f"{module.__name__}.{node.name}.{name}", getattr(cls, name), functions


STUBS = list(stubs())


@pytest.mark.parametrize("name,runtime,functions", STUBS, ids=[s[0] for s in STUBS])
def test_the_stub_matches_the_runtime_signature(name, runtime, functions):
    expected = runtime_signatures(runtime)
    declared = [stub_parameters(f) for f in functions]
    if len(declared) > 1:  # @overload entries, in the runtime's order
        assert len(declared) == len(expected), name
    for stub, actual in zip(declared, expected):
        assert [(n, k) for n, k, _ in stub] == [(n, k) for n, k, _ in actual], name
        for (param, _, stub_default), (_, _, default) in zip(stub, actual):
            assert (stub_default is NO_DEFAULT) == (default is NO_DEFAULT), f"{name}({param}): default"
            if stub_default is not NO_DEFAULT and stub_default is not Ellipsis:
                assert stub_default == default, f"{name}({param}): {stub_default!r} != {default!r}"


def test_every_public_callable_has_a_stub():
    stubbed = {s[0] for s in STUBS}
    for module in MODULES.values():
        for attr in module.__all__:
            value = getattr(module, attr)
            if inspect.isclass(value):
                for member, item in vars(value).items():
                    if callable(item) and not member.startswith("_") and not isinstance(item, type):
                        assert f"{module.__name__}.{attr}.{member}" in stubbed, f"{attr}.{member}"
            elif callable(value) and not inspect.ismodule(value):
                assert f"{module.__name__}.{attr}" in stubbed, attr
