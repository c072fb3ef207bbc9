"""The type stubs shipped with the module (python/ferrypy/ferrypy.pyi) say what the module is:
every public name, with the parameters and docstring the module gives it."""

import ast
import inspect
import os
import sys

import ferrypy

PYTHON = os.path.join(os.path.dirname(__file__), "..", "..", "..", "python")
STUBS = os.path.join(PYTHON, "ferrypy", "ferrypy.pyi")
sys.path.append(PYTHON)
import make_stubs  # noqa: E402


def stub_tree():
    with open(STUBS) as f:
        return ast.parse(f.read())


def test_the_stubs_are_what_the_module_gives_today():
    with open(STUBS) as f:
        kept = f.read()
    assert kept == make_stubs.stubs(ferrypy), (
        "python/ferrypy/ferrypy.pyi no longer matches the module: "
        "PYTHONPATH=build/werror/python python3 python/make_stubs.py > python/ferrypy/ferrypy.pyi")


def public_routines(namespace):
    for name, value in vars(namespace).items():
        if isinstance(value, staticmethod):
            value = value.__func__
        if (not name.startswith("_") or name == "__init__") and inspect.isroutine(value):
            yield name, value


def test_every_public_name_has_its_parameters_and_docstring_in_the_stubs():
    tree = stub_tree()
    top = {node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    annotated = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert "AlignResults" in annotated
    stub_class = top["Readferry"]
    members = {node.name: node for node in stub_class.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    checked = 0
    for scope, stubbed in ((ferrypy, top), (ferrypy.Readferry, members)):
        for name, routine in public_routines(scope):
            assert name in stubbed, name
            node = stubbed[name]
            signature, _, doc = routine.__doc__.partition("\n")
            names = [part.split(":")[0].strip() for part in make_stubs.split_parameters(signature[signature.index("(") + 1:signature.rindex(")")])]
            assert [arg.arg for arg in node.args.args] == names, name
            assert (ast.get_docstring(node) or "") == inspect.cleandoc(doc), name
            checked += 1
    assert checked >= 20
    # The enumerations with every value.
    for name in ("status", "result", "pass_read_result", "read_priority"):
        enum = getattr(ferrypy.Readferry, name)
        values = {node.target.id for node in members[name].body if isinstance(node, ast.AnnAssign)}
        assert set(enum.__members__) <= values, name
