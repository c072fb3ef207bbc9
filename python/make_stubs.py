#!/usr/bin/env python3
"""Writes the type stubs of the ferrypy module (ferrypy/ferrypy.pyi) from the module itself:
every function's signature and docstring as the module gives them, so editors complete and
type-check calls. The stubs are kept in the tree and shipped with the module; the module's
tests fail when they no longer match it. After changing the module's surface:

    PYTHONPATH=build/werror/python python3 python/make_stubs.py > python/ferrypy/ferrypy.pyi
"""

import inspect
import re
import sys

HEADER = '''"""Type stubs of the ferrypy module, written by python/make_stubs.py from the module itself."""

from typing import ClassVar, Dict, List, Tuple

import numpy

'''


def annotation(text):
    """A type as pybind11 prints it, as the stub writes it."""
    text = text.replace("ferrypy.", "")
    text = re.sub(r"numpy\.ndarray\[[^\]]*\]", "numpy.ndarray", text)
    return text


def split_parameters(text):
    """The parameters of a signature, split at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def parse(function):
    """(parameters, return type, docstring) from a pybind11 function's __doc__."""
    doc = function.__doc__ or ""
    first, _, rest = doc.partition("\n")
    match = re.match(r"^(\w+)\((.*)\) -> (.*)$", first)
    if not match:
        raise ValueError("no signature line in the docstring of %s: %r" % (function.__name__, first))
    parameters = []
    for part in split_parameters(match.group(2)):
        name, _, rest_part = part.partition(":")
        kind, _, default = rest_part.partition("=")
        parameters.append((name.strip(), annotation(kind.strip()) if kind.strip() else None,
                           default.strip() or None))
    return parameters, annotation(match.group(3).strip()), rest.strip("\n")


def docstring(text, indent):
    if not text:
        return ""
    lines = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"').split("\n")
    body = "\n".join((indent + line) if line else "" for line in lines)
    return '%s"""%s\n%s"""\n' % (indent, body.lstrip(), indent) if len(lines) > 1 else '%s"""%s"""\n' % (indent, lines[0])


def function_stub(name, function, indent, static=False, self_type=None):
    parameters, returns, doc = parse(function)
    written = []
    for index, (parameter, kind, default) in enumerate(parameters):
        if index == 0 and parameter == "self" and not static:
            written.append("self")
            continue
        text = parameter + (": " + kind if kind else "")
        if default is not None:
            text += " = " + default
        written.append(text)
    out = "%s@staticmethod\n" % indent if static else ""
    out += "%sdef %s(%s) -> %s:\n" % (indent, name, ", ".join(written), returns)
    out += docstring(doc, indent + "    ") if doc else ""
    out += "%s    ...\n" % indent
    return out


def enum_stub(name, enum, indent):
    out = "%sclass %s:\n" % (indent, name)
    inner = indent + "    "
    qualified = "Readferry." + name
    for member in enum.__members__:
        out += "%s%s: ClassVar[%s]\n" % (inner, member, qualified)
    out += "%s__members__: ClassVar[Dict[str, %s]]\n" % (inner, qualified)
    out += "%sdef __init__(self, value: int) -> None: ...\n" % inner
    out += "%sdef __int__(self) -> int: ...\n" % inner
    out += "%sdef __index__(self) -> int: ...\n" % inner
    out += "%sdef __eq__(self, other: object) -> bool: ...\n" % inner
    out += "%sdef __ne__(self, other: object) -> bool: ...\n" % inner
    out += "%sdef __hash__(self) -> int: ...\n" % inner
    out += "%s@property\n%sdef name(self) -> str: ...\n" % (inner, inner)
    out += "%s@property\n%sdef value(self) -> int: ...\n" % (inner, inner)
    return out


def stubs(module):
    out = HEADER
    out += "AlignResults: numpy.dtype\n\n\n"
    cls = module.Readferry
    out += "class Readferry:\n"
    for name, value in cls.__dict__.items():
        if isinstance(value, type) and hasattr(value, "__members__"):
            out += enum_stub(name, value, "    ")
    for name, value in cls.__dict__.items():
        if name.startswith("__") and name not in ("__init__", "__repr__"):
            continue
        if isinstance(value, staticmethod):
            out += function_stub(name, value.__func__, "    ", static=True)
        elif inspect.isroutine(value) and not isinstance(value, type):
            out += function_stub(name, value, "    ")
    for name, value in sorted(vars(module).items()):
        if inspect.isroutine(value) and not name.startswith("_"):
            out += "\n\n" + function_stub(name, value, "")
    return out


if __name__ == "__main__":
    # The module built, not the package folder beside this script.
    here = __import__("os").path.dirname(__import__("os").path.abspath(__file__))
    sys.path = [entry for entry in sys.path if __import__("os").path.abspath(entry or ".") != here]
    import ferrypy

    sys.stdout.write(stubs(ferrypy))
