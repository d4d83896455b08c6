"""The Python boundary of every module: a malformed receiver or argument is a TypeError.

Each check runs in a child interpreter, since a call that gets through may crash it.
"""

import json

import pytest

# Walks every bound class of every module of the package (submodules included) and calls each
# method and property accessor with a refused receiver. Argument values come from the
# generated signatures, so a method added later is exercised without editing this test.
WALK = r'''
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

def parameters(fn):
    """(annotation, has default) of each parameter after the receiver, first overload."""
    for line in fn.__doc__.splitlines():
        m = re.match(r"^(?:\d+\. )?\w*\((.*)\) -> ", line)
        if m and "*args" not in m[1]:
            params = split_top_level(m[1])[1:]
            return [(p.split(":", 1)[1].split(" = ")[0].strip(), " = " in p) for p in params]
    raise LookupError(f"no signature in {fn.__doc__!r}")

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


ARGUMENTS = r'''
import json
import zintra.foundation as f, zintra.hal as hal, zintra.kinematics as k
import zintra.hal.platform as p, zintra.velquist as vq

def new(cls):
    return cls.__new__(cls)

def set_config():
    f.FeedforwardController().config = new(f.Feedforward)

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
