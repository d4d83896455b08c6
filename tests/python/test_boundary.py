"""The Python boundary of every module: a malformed receiver or argument is a TypeError.

Each check runs in a child interpreter, since a call that gets through may crash it.
"""

import json

import pytest

# Finds every bound function, class, method and property accessor of every module of the
# package (submodules included). Argument values come from the generated signatures, so a
# function added later is exercised without editing these tests.
SIGNATURES = r'''
import importlib, json, pkgutil, re, types
import zintra

def modules():
    for info in pkgutil.iter_modules(zintra.__path__):
        module = importlib.import_module("zintra." + info.name)
        yield module
        for value in vars(module).values():
            if isinstance(value, types.ModuleType) and value.__name__.startswith(
                    module.__name__ + "."):
                yield value

CLASSES = [value for module in modules() for value in vars(module).values()
           if type(value).__name__ == "pybind11_type" and value.__module__ == module.__name__]
BUILTIN = type(len)
CONSTRUCTORS = ("__init__", "__setstate__")

def split_top_level(text):
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]

def overloads(fn, receiver=True):
    """Per overload, (name, annotation, has default) of each parameter after the receiver."""
    found = []
    for line in (fn.__doc__ or "").splitlines():
        m = re.match(r"^(?:\d+\. )?\w*\((.*)\) -> ", line)
        if m and "*args" not in m[1]:
            params = split_top_level(m[1])[1 if receiver else 0:]
            found.append([(p.split(":", 1)[0].strip(), p.split(":", 1)[1].split(" = ")[0].strip(),
                           " = " in p) for p in params])
    if not found:
        raise LookupError(f"no signature in {fn.__doc__!r}")
    return found

def parameters(fn):
    """(annotation, has default) of each parameter after the receiver, first overload."""
    return [(annotation, has_default) for _, annotation, has_default in overloads(fn)[0]]

SIMPLE = {"int": 0, "float": 0.0, "bool": False, "str": "world_z", "object": None,
          "numpy.ndarray[numpy.float32[3, 1]]": [0.0, 0.0, 0.0]}

def sample(annotation):
    if annotation in SIMPLE:
        return SIMPLE[annotation]
    for cls in CLASSES:
        if f"{cls.__module__}.{cls.__qualname__}" == annotation:
            return live(cls)
    raise LookupError(f"no sample value for an argument of type {annotation}")

def arguments(fn):
    return [sample(annotation) for annotation, has_default in parameters(fn) if not has_default]

def live(cls):
    """A constructed instance: of cls itself, else of a subclass that has a constructor."""
    if type(vars(cls).get("__init__")).__name__ == "instancemethod":
        return cls(*arguments(cls.__init__))
    for sub in cls.__subclasses__():
        try:
            return live(sub)
        except LookupError:
            pass
    raise LookupError(f"cannot build a {cls.__qualname__}")

def foreign(cls):
    """An instance of a bound class unrelated to cls."""
    import zintra.foundation as f
    for obj in (f.PidGains(), f.ChassisVelocity()):
        if not isinstance(obj, cls) and not issubclass(cls, type(obj)):
            return obj

def entries(cls):
    """(label, function, extra arguments, is constructor) of each receiver-taking entry."""
    qualified = f"{cls.__module__}.{cls.__qualname__}"
    for name, value in vars(cls).items():
        if name == "_pybind11_conduit_v1_":  # the binding library's own interop hook
            continue
        if type(value) is property:
            yield f"{qualified}.{name} getter", value.fget, (), False
            if value.fset is not None:
                yield (f"{qualified}.{name} setter", value.fset,
                       tuple(arguments(value.fset)), False)
        elif type(value).__name__ == "instancemethod" and type(value.__func__) is BUILTIN:
            yield f"{qualified}.{name}", value, tuple(arguments(value)), name in CONSTRUCTORS

FUNCTIONS = [(f"{module.__name__}.{name}", value) for module in modules()
             for name, value in vars(module).items()
             if type(value) is BUILTIN and type(value.__self__).__name__ == "PyCapsule"]

failures, exercised = [], []

def expect(label, call, needle):
    try:
        call()
    except TypeError as e:
        if needle not in str(e):
            failures.append(f"{label}: TypeError without {needle!r}: {e}")
    except Exception as e:
        failures.append(f"{label}: {type(e).__name__}: {e}")
    else:
        failures.append(f"{label}: accepted")
'''

# Calls each method and property accessor with a refused receiver.
WALK = SIGNATURES + r'''
for cls in CLASSES:
    for label, fn, extra, constructor in entries(cls):
        exercised.append(label)
        expect(label + " [None]", lambda: fn(None, *extra), "self must be a")
        expect(label + " [foreign]", lambda: fn(foreign(cls), *extra), "self must be a")
        if constructor:
            expect(label + " [again]", lambda: fn(live(cls), *extra), "already initialised")
        else:
            expect(label + " [__new__]", lambda: fn(cls.__new__(cls), *extra),
                   "not initialised")

print("RESULT " + json.dumps({"failures": failures, "exercised": exercised}))
'''


def run_child(run_python, code):
    child = run_python(code)
    assert child.returncode == 0, child.stderr
    [line] = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    return json.loads(line[len("RESULT "):])


def test_every_method_and_property_refuses_a_bad_receiver(run_python):
    result = run_child(run_python, WALK)
    assert result["failures"] == []
    # The walk reached every module, methods and both kinds of property accessor.
    assert {
        "zintra.foundation.PidController.reset", "zintra.foundation.PidController.integral getter",
        "zintra.foundation.Pose.position setter", "zintra.foundation.Level.__int__",
        "zintra.hal.Motor.brake", "zintra.hal.IMotor.port getter", "zintra.hal.Motor.__init__",
        "zintra.hal.IMU.get_heading", "zintra.hal.platform.ProbeResult.components getter",
        "zintra.odometry.IOdometry.get_pose", "zintra.velquist.FusedOdometry.update",
        "zintra.velquist.FusedOdometryConfig.turn_axis setter",
        "zintra.kinematics.ConstantKinematics.vx setter",
    } <= set(result["exercised"])


# Every str parameter of every bound function, constructor, method and setter refuses bytes and
# bytearray (which would let invalid UTF-8 in); the same call with a str, a str subclass or a
# StrEnum member gets past the conversion, so the refusal is the text's.
TEXTS = SIGNATURES + r'''
import enum

class Name(str):
    pass

class Axis(enum.StrEnum):
    WORLD_Z = "world_z"

def targets():
    """(label, parameters of each overload, call) of every bound entry point."""
    for label, fn in FUNCTIONS:
        yield label, overloads(fn, receiver=False), fn
    for cls in CLASSES:
        for label, fn, _, constructor in entries(cls):
            receiver = (lambda cls=cls: cls.__new__(cls)) if constructor else (
                lambda cls=cls: live(cls))
            yield label, overloads(fn), lambda *args, fn=fn, receiver=receiver: fn(
                receiver(), *args)

for label, signatures, call in targets():
    for params in signatures:
        required = sum(not has_default for _, _, has_default in params)
        for i, (name, annotation, _) in enumerate(params):
            if annotation != "str":
                continue
            exercised.append(f"{label} {name}")
            args = [sample(annotation) for _, annotation, _ in params[:max(i + 1, required)]]
            for text in (args[i], Name(args[i]), Axis(args[i])):
                args[i] = text
                try:
                    call(*args)
                except TypeError as e:
                    failures.append(f"{label} {name} [{type(text).__name__}]: {e}")
                except Exception:
                    pass  # converted; the operation itself may refuse the sample value
            for text in (b"world_z", bytearray(b"world_z")):
                args[i] = text
                expect(f"{label} {name} [{type(text).__name__}]", lambda: call(*args),
                       "incompatible")

print("RESULT " + json.dumps({"failures": failures, "exercised": exercised}))
'''


def test_every_text_parameter_takes_str_only(run_python):
    result = run_child(run_python, TEXTS)
    assert result["failures"] == []
    assert {
        "zintra.foundation.set_file_level filename", "zintra.foundation._log_filtered message",
        "zintra.foundation.clear_package_level package", "zintra.foundation.warn message",
        "zintra.hal.IMU.set_yaw_rate_axis_mode mode",
        "zintra.velquist.FusedOdometryConfig.__init__ turn_axis",
        "zintra.velquist.FusedOdometryConfig.turn_axis setter arg0",
    } <= set(result["exercised"])


ARGUMENTS = r'''
import json
import zintra.foundation as f, zintra.hal as hal, zintra.kinematics as k
import zintra.hal.platform as p, zintra.velquist as vq

def new(cls):
    return cls.__new__(cls)

def set_config():
    f.FeedforwardController().config = new(f.Feedforward)

class SubConfig(f.PidConfig):
    pass

class OwnMeta(type(f.PidConfig)):
    pass

class MetaConfig(f.PidConfig, metaclass=OwnMeta):
    pass

CALLS = {
    "set_global_level": lambda: f.set_global_level(new(f.Level)),
    "_log_filtered": lambda: f._log_filtered(new(f.Level), "p", "m"),
    "PidController": lambda: f.PidController(new(f.PidConfig)),
    "PidController by keyword": lambda: f.PidController(config=new(f.PidConfig)),
    "config setter": set_config,
    "Motor": lambda: hal.Motor(0, False, new(f.MotorCalibration)),
    "set_calibration": lambda: hal.Motor(1).set_calibration(new(f.MotorCalibration)),
    "probe": lambda: p.Platform.probe(new(p.ProbeOptions)),
    "FusedOdometry": lambda: vq.FusedOdometry(new(hal.IMU), k.ConstantKinematics()),
    "a Python subclass": lambda: f.PidController(new(SubConfig)),
    "a subclass with a metaclass of its own": lambda: f.PidController(new(MetaConfig)),
}
outcome = {}
for name, call in CALLS.items():
    try:
        call()
        outcome[name] = "accepted"
    except Exception as e:
        outcome[name] = f"{type(e).__name__}: {e}"
print("RESULT " + json.dumps(outcome))
'''


def test_an_instance_whose_constructor_never_ran_is_refused_as_an_argument(run_python):
    outcome = run_child(run_python, ARGUMENTS)
    assert {name: text.split(":")[0] for name, text in outcome.items()} == {
        name: "TypeError" for name in outcome}
    assert all("is not initialised" in text for text in outcome.values()), outcome


def test_probe_result_components_names_its_class():
    import zintra.hal.platform as platform
    assert platform.ProbeResult.components.fget.__doc__ == (
        "(arg0: zintra.hal.platform.ProbeResult) -> list\n")


def test_second_init_raises_and_claims_nothing(run_python):
    child = run_python("""
        import zintra.hal as hal
        motor = hal.Motor(0)
        try:
            motor.__init__(1, True)
        except TypeError as e:
            print("REFUSED", e)
        assert (motor.port, motor.inverted) == (0, False)
        other = hal.Motor(1)
    """)
    assert child.returncode == 0, child.stderr
    assert ("REFUSED zintra.hal.Motor.__init__(): the zintra.hal.Motor object is already "
            "initialised; create a new object instead") in child.stdout.splitlines()
    assert child.log_lines("is already in use!") == []
    assert len(child.log_lines("Mock Motor ctor port=1 ")) == 1


@pytest.mark.parametrize("call, text", [
    ("f.PidController.reset(None)",
     "zintra.foundation.PidController.reset(): self must be a zintra.foundation.PidController "
     "object, not None"),
    ("f.PidController.integral.fget(f.PidGains())",
     "zintra.foundation.PidController.integral getter: self must be a "
     "zintra.foundation.PidController object, not zintra.foundation.PidGains"),
    ("f.PidController.update(self=None, error=0.5, dt=0.01)",
     "zintra.foundation.PidController.update(): self must be a zintra.foundation.PidController "
     "object, not None"),
    ("hal.IMotor.port.fget(hal.Motor.__new__(hal.Motor))",
     "zintra.hal.IMotor.port getter: the zintra.hal.Motor object is not initialised: its "
     "__init__ never ran"),
    ("int(f.Level.__new__(f.Level))",
     "zintra.foundation.Level.__int__(): the zintra.foundation.Level object is not "
     "initialised: its __init__ never ran"),
])
def test_refusals_name_the_entry_point_and_the_reason(run_python, call, text):
    child = run_python(f"""
        import zintra.foundation as f, zintra.hal as hal
        try:
            {call}
        except TypeError as e:
            print("REFUSED", e)
    """)
    assert child.returncode == 0, child.stderr
    assert [line for line in child.stdout.splitlines() if line.startswith("REFUSED ")] == [
        "REFUSED " + text]


# Objects whose class has the binding library's metaclass but not its instance base: the guard
# must not read them as bound instances (under AddressSanitizer, with every object allocated by
# malloc, such a read past a bare object is reported and ends the child).
FOREIGN_LAYOUT = r'''
import json
import zintra.foundation as f

Meta = type(f.Pose)

class Bare(metaclass=Meta):
    __slots__ = ()

class Big(int, metaclass=Meta):
    pass

outcome = {}
try:
    f.set_global_level(Bare())
    outcome["bare"] = "accepted"
except Exception as e:
    outcome["bare"] = f"{type(e).__name__}: {e}"
# 2**181 puts the digit 2 where a bound instance keeps its flags ("simple layout, not
# registered"), which a guard that reads them takes for an instance never initialised.
for label, record, field, value in (("heading", f.Pose(), "heading", 2),
                                    ("vx", f.ChassisVelocity(), "vx", 2**181)):
    try:
        setattr(record, field, Big(value))
        outcome[label] = getattr(record, field)
    except Exception as e:
        outcome[label] = f"{type(e).__name__}: {e}"
print("RESULT " + json.dumps(outcome))
'''


def test_an_object_of_the_metaclass_alone_is_not_read_as_a_bound_instance(run_python):
    outcome = run_child(lambda code: run_python(code, env={"PYTHONMALLOC": "malloc"}),
                        FOREIGN_LAYOUT)
    assert outcome["bare"].startswith(
        "TypeError: set_global_level(): incompatible function arguments."), outcome
    assert (outcome["heading"], outcome["vx"]) == (2.0, float(2**181)), outcome
