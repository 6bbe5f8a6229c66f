"""Laser power and energy meter sessions for lab scripts.

The calls are compiled (kelvanto._kelvanto); this file loads them, says
plainly why when they cannot be loaded, and gives each one the signature
that help() and inspect.signature show.
"""

import sys as _sys


def _not_this_python():
    """An ImportError saying which Python the compiled part was built for,
    when this folder holds it only for others; None otherwise."""
    import importlib.machinery
    import os
    import re
    import sysconfig

    if importlib.machinery.PathFinder.find_spec(__name__ + "._kelvanto", __path__) is not None:
        return None
    folder = os.path.dirname(os.path.abspath(__file__))
    built = sorted(f for f in os.listdir(folder) if f.startswith("_kelvanto.") and f.endswith((".so", ".pyd")))
    if not built:
        return None  # the import below says what is missing

    def python_of(name):
        tag = re.match(r"_kelvanto\.cpython-(\d)(\d+)", name)
        return f"Python {tag.group(1)}.{tag.group(2)}" if tag else name

    for_which = ", ".join(python_of(f) for f in built)
    this = f"Python {_sys.version_info.major}.{_sys.version_info.minor}"
    return ImportError(
        f"kelvanto was built for {for_which} ({', '.join(built)} in {folder}), not for this {this} "
        f"({_sys.executable}, which loads _kelvanto{sysconfig.get_config_var('EXT_SUFFIX')}): "
        f"run the script with that Python, or install kelvanto for this one (pip install in its venv)")


# Told before numpy is looked for: numpy installed for the wrong Python
# would not help.
_error = _not_this_python()
if _error is not None:
    raise _error
del _error

try:
    import numpy as _numpy  # noqa: F401  (read_array's arrays)
except ImportError as _error:
    raise ImportError("kelvanto needs numpy (Debian: python3-numpy; in a venv: pip install numpy): "
                      + str(_error)) from _error

from . import _kelvanto  # noqa: E402

from ._kelvanto import (  # noqa: E402
    AsyncMeter,
    Error,
    Meter,
    MeterSilent,
    PortInUse,
    PortLost,
    Reading,
    ReadingStream,
    __version__,
    ports,
    to_dataframe,
)

__doc__ = _kelvanto.__doc__
__all__ = ["AsyncMeter", "Error", "Meter", "MeterSilent", "PortInUse", "PortLost", "Reading", "ReadingStream",
           "ports", "to_dataframe"]


def _give_signatures():
    """Compiled functions carry their signature only as the first line of
    their docstring, which inspect.signature cannot read. Each one is put
    behind a plain function with that signature (types and
    defaults) as __signature__, and the rest of the docstring as its own."""
    import ast
    import inspect
    import os
    import typing

    names = {name: getattr(typing, name) for name in ("Any", "Callable", "Dict", "List", "Optional", "Tuple", "Union")}
    names.update(kelvanto=_sys.modules[__name__], os=os, numpy=_numpy)

    def annotation(node):
        if node is None:
            return inspect.Signature.empty
        text = ast.unparse(node)
        try:
            return eval(text, dict(names))  # names made from our own docstrings
        except Exception:
            return text

    def signature(func):
        first, _, rest = (func.__doc__ or "").partition("\n")
        tree = ast.parse("def " + first + ": pass").body[0]
        args = tree.args
        defaults = [inspect.Parameter.empty] * (len(args.args) - len(args.defaults)) + list(args.defaults)
        parameters = []
        for i, (arg, default) in enumerate(zip(args.args, defaults)):
            if default is not inspect.Parameter.empty:
                default = ast.literal_eval(default)
            parameters.append(inspect.Parameter(arg.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default,
                                                annotation=inspect.Signature.empty if i == 0 and arg.arg == "self"
                                                else annotation(arg.annotation)))
        if args.vararg:
            parameters.append(inspect.Parameter(args.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
        return inspect.Signature(parameters, return_annotation=annotation(tree.returns)), rest.lstrip("\n")

    def with_signature(func, qualname):
        try:
            sig, doc = signature(func)
        except (SyntaxError, ValueError):
            return func

        if func.__name__ == "__init__":
            def call(*args, **kwargs):
                try:
                    return func(*args, **kwargs)
                except BaseException:
                    # A traceback keeps this frame: were the half-made
                    # object still in it, a formatter showing locals
                    # would call into a Meter that was never made.
                    del args, kwargs
                    raise
        else:
            def call(*args, **kwargs):
                return func(*args, **kwargs)

        call.__name__ = func.__name__
        call.__qualname__ = qualname
        call.__module__ = __name__
        call.__doc__ = doc or None
        call.__signature__ = sig
        call.__wrapped__ = func
        return call

    compiled = type(_kelvanto.ports)
    for cls in (Meter, Reading, ReadingStream):
        for name, member in list(vars(cls).items()):
            func = getattr(member, "__func__", None)
            if isinstance(func, compiled):
                setattr(cls, name, with_signature(func, cls.__qualname__ + "." + name))
    module = _sys.modules[__name__]
    for name in ("ports",):
        setattr(module, name, with_signature(getattr(module, name), name))
    # Exceptions take what OSError takes.
    for cls in (Error, PortInUse, PortLost, MeterSilent):
        cls.__signature__ = inspect.Signature([inspect.Parameter("args", inspect.Parameter.VAR_POSITIONAL)])


_give_signatures()
del _give_signatures, _not_this_python
