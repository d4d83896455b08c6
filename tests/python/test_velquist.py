import gc
import json
import math
import os
import weakref

import numpy as np
import pytest

import zintra.foundation as foundation
import zintra.hal as hal
import zintra.kinematics as kinematics
import zintra.velquist as velquist
from zintra.odometry import IOdometry
from zintra.velquist import DistanceFromOrigin, FusedOdometry, FusedOdometryConfig

AXIS_ERROR = ("Invalid turn axis mode '{}'. Expected one of: "
              "[-]world_z, [-]body_x, [-]body_y, [-]body_z")
F32 = np.float32


@pytest.fixture
def imu():
    return hal.IMU()


@pytest.fixture
def model():
    return kinematics.ConstantKinematics(vx=1.0)


def split_doc(obj):
    signature, _, doc = obj.__doc__.partition("\n")
    return signature, doc.strip("\n")


def position(odometry):
    return [float(v) for v in odometry.get_pose().position]


def test_module_surface():
    assert velquist.__doc__ == "Python bindings for corvex-velquist"
    assert [n for n in vars(velquist) if not n.startswith("_")] == [
        "DistanceFromOrigin", "FusedOdometryConfig", "FusedOdometry"]
    assert FusedOdometry.__bases__ == (IOdometry,)
    assert [n for n in vars(FusedOdometry) if not n.startswith("_")] == [
        "update", "get_pose", "get_distance_from_origin", "get_heading", "get_absolute_heading",
        "get_path_length", "get_heading_error", "reset"]
    assert [n for n in vars(FusedOdometryConfig) if not n.startswith("_")] == [
        "imu_ready_timeout_ms", "enable_accel_fusion", "bemf_trust", "turn_axis"]
    assert [n for n in vars(DistanceFromOrigin) if not n.startswith("_")] == [
        "forward", "lateral", "straight_line"]


@pytest.mark.parametrize("cls, doc", [
    (DistanceFromOrigin, "Distance measurements from the origin (set by last reset)."),
    (FusedOdometryConfig, "Configuration for FusedOdometry."),
    (FusedOdometry,
     "Fused odometry combining IMU orientation with kinematics velocity integration.\n"
     "Integrates IMU orientation tracking with auto-calibration.\n"
     "Integrates body velocities from kinematics for position estimation.\n"
     "Tracks distances from origin in forward/lateral directions.\n"
     "Provides all coordinate frame transformations.\n"
     "Position will drift over time - use reset() to establish a fresh local origin."),
])
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc


@pytest.mark.parametrize("prop, doc", [
    (FusedOdometryConfig.imu_ready_timeout_ms,
     "Timeout waiting for IMU to be ready (milliseconds, default: 1000)"),
    (FusedOdometryConfig.enable_accel_fusion,
     "Enable complementary filter fusing BEMF + IMU accel (default: true)"),
    (FusedOdometryConfig.bemf_trust,
     "Complementary filter alpha: 1.0 = pure BEMF, 0.0 = pure IMU (default: 0.95)"),
    (FusedOdometryConfig.turn_axis,
     "Yaw rate axis: 'world_z' (default), 'body_x', 'body_y', or 'body_z'. "
     "Use a body axis when the robot's up-axis is not body Z."),
    (DistanceFromOrigin.forward,
     "Distance in initial forward direction (m). Positive=forward, negative=backward."),
    (DistanceFromOrigin.straight_line, "Straight-line Euclidean distance from origin (m)."),
])
def test_attribute_docstrings(prop, doc):
    assert prop.__doc__ == doc


def test_lateral_docstring_names_the_computed_side():
    doc = DistanceFromOrigin.lateral.__doc__
    assert "Positive=left" in doc
    assert "Positive=right" not in doc


FO = "self: zintra.velquist.FusedOdometry"


@pytest.mark.parametrize("method, signature, doc", [
    (FusedOdometryConfig.__init__,
     "__init__(self: zintra.velquist.FusedOdometryConfig, imu_ready_timeout_ms: int = 1000, "
     "enable_accel_fusion: bool = True, bemf_trust: float = 0.949999988079071, "
     "turn_axis: str = 'world_z') -> None", ""),
    (FusedOdometry.__init__,
     f"__init__({FO}, imu: zintra.hal.IMU, kinematics: zintra.kinematics.IKinematics, "
     "config: zintra.velquist.FusedOdometryConfig = FusedOdometryConfig()) -> None",
     "Create fused odometry with IMU and kinematics model.\n\n"
     "IMU will be auto-calibrated on first update - the initial orientation\n"
     "is captured and all subsequent readings are relative to it.\n\n"
     "Args:\n"
     "    imu: IMU sensor instance (shared_ptr)\n"
     "    kinematics: Kinematics model (shared_ptr, provides velocity estimates)\n"
     "    config: Optional configuration (default uses 1000ms IMU timeout)"),
    (FusedOdometry.update, f"update({FO}, dt: float) -> None",
     "Update odometry estimate with time delta.\n\nArgs:\n    dt: Time delta in seconds"),
    (FusedOdometry.get_pose, f"get_pose({FO}) -> zintra.foundation.Pose",
     "Get current pose estimate (position + orientation)."),
    (FusedOdometry.get_distance_from_origin,
     f"get_distance_from_origin({FO}) -> zintra.velquist.DistanceFromOrigin",
     "Get distance measurements from origin (set by last reset).\n\n"
     "Returns:\n    DistanceFromOrigin with forward, lateral, and straight_line distances"),
    (FusedOdometry.get_heading, f"get_heading({FO}) -> float",
     "Get current heading (yaw) relative to origin orientation.\n\n"
     "Returns:\n    Heading in radians, range [-\u03c0, \u03c0].\n"
     "    0 = facing initial forward direction\n"
     "    positive = rotated CCW, negative = rotated CW"),
    (FusedOdometry.get_path_length, f"get_path_length({FO}) -> float",
     "Get cumulative path length (odometer) in meters.\n\n"
     "Monotonically increasing \u2014 NOT affected by reset().\n\n"
     "Returns:\n    Total distance traveled in meters since construction."),
    (FusedOdometry.get_heading_error,
     f"get_heading_error({FO}, target_heading_rad: float) -> float",
     "Get heading error to reach a target heading.\n\n"
     "Computes shortest angular path with proper wraparound handling.\n"
     "Perfect for use as PID input.\n\n"
     "Args:\n    target_heading_rad: Target heading in radians\n\n"
     "Returns:\n    Signed angular error in radians [-\u03c0, \u03c0].\n"
     "    Positive = turn CCW, negative = turn CW"),
    (FusedOdometry.reset, f"reset({FO}) -> None",
     "Reset odometry to origin (zero position, identity orientation).\n\n"
     "IMU will be re-calibrated on next update."),
    (DistanceFromOrigin.__repr__,
     "__repr__(self: zintra.velquist.DistanceFromOrigin) -> str", ""),
])
def test_method_signatures_and_docstrings(method, signature, doc):
    assert split_doc(method) == (signature, doc)


def test_absolute_heading_shares_the_interface_docstring():
    _, ours = split_doc(FusedOdometry.get_absolute_heading)
    _, base = split_doc(IOdometry.get_absolute_heading)
    assert ours == base
    assert len(ours) == 353


def test_config_defaults_and_storage():
    config = FusedOdometryConfig()
    assert (config.imu_ready_timeout_ms, config.enable_accel_fusion, config.bemf_trust,
            config.turn_axis) == (1000, True, 0.949999988079071, "world_z")
    config.bemf_trust = 0.3
    assert config.bemf_trust == 0.30000001192092896
    config.turn_axis = "anything at all"
    assert config.turn_axis == "anything at all"
    assert repr(config).startswith("<zintra.velquist.FusedOdometryConfig object at ")


@pytest.mark.parametrize("kwargs", [
    {"bemf_trust": 2.0},
    {"bemf_trust": -1.0},
    {"imu_ready_timeout_ms": -5},
    {"imu_ready_timeout_ms": 2**31 - 1},
    {"imu_ready_timeout_ms": -2**31},
    {"turn_axis": "sideways"},
    {"enable_accel_fusion": False},
])
def test_config_stores_values_unchecked(kwargs):
    config = FusedOdometryConfig(**kwargs)
    for name, value in kwargs.items():
        assert getattr(config, name) == value


@pytest.mark.parametrize("name, value", [
    ("imu_ready_timeout_ms", 1.5),
    ("imu_ready_timeout_ms", 2**31),
    ("imu_ready_timeout_ms", -2**31 - 1),
    ("imu_ready_timeout_ms", "10"),
    ("bemf_trust", "0.5"),
    ("turn_axis", 5),
    ("turn_axis", None),
])
def test_config_rejects_wrong_types(name, value):
    with pytest.raises(TypeError):
        FusedOdometryConfig(**{name: value})
    config = FusedOdometryConfig()
    before = getattr(config, name)
    with pytest.raises(TypeError):
        setattr(config, name, value)
    assert getattr(config, name) == before


def test_distance_from_origin_has_no_constructor_and_read_only_fields(imu, model):
    with pytest.raises(TypeError) as info:
        DistanceFromOrigin()
    assert str(info.value) == "zintra.velquist.DistanceFromOrigin: No constructor defined!"
    d = FusedOdometry(imu, model).get_distance_from_origin()
    for name in ("forward", "lateral", "straight_line"):
        with pytest.raises(AttributeError):
            setattr(d, name, 1.0)


@pytest.mark.parametrize("velocity, dt, text", [
    (None, None, "<DistanceFromOrigin forward=0.000000 lateral=0.000000 straight_line=0.000000>"),
    ((-15.0, 0.0), 0.1,
     "<DistanceFromOrigin forward=-1.500000 lateral=0.000000 straight_line=1.500000>"),
    ((0.0, 2.5), 1.0,
     "<DistanceFromOrigin forward=0.000000 lateral=2.500000 straight_line=2.500000>"),
    ((2.0**60, 0.0), 1.0,
     "<DistanceFromOrigin forward=1152921504606846976.000000 lateral=0.000000 "
     "straight_line=1152921504606846976.000000>"),
])
def test_distance_repr_uses_fixed_notation(imu, velocity, dt, text):
    odometry = FusedOdometry(imu, kinematics.ConstantKinematics(*(velocity or (0.0, 0.0))),
                             FusedOdometryConfig(enable_accel_fusion=False))
    if dt is not None:
        odometry.update(dt)
    d = odometry.get_distance_from_origin()
    assert repr(d) == str(d) == text



@pytest.mark.parametrize("vx, vy, length", [(0.6, 0.8, 0.5), (1.0, 1.0, 0.7071067690849304)])
def test_straight_line_is_the_float_length_of_the_position(imu, vx, vy, length):
    odometry = FusedOdometry(imu, kinematics.ConstantKinematics(vx, vy),
                             FusedOdometryConfig(enable_accel_fusion=False))
    odometry.update(0.5)
    x, y, z = odometry.get_pose().position
    # Not the double length of the float position (0.500000011920929 for the first row).
    assert odometry.get_distance_from_origin().straight_line == float(
        np.sqrt(x * x + y * y + z * z)) == length

@pytest.mark.parametrize("args, error, message", [
    ((None, None), ValueError, "imu cannot be null"),
    ((None, "model", FusedOdometryConfig(turn_axis="sideways")), ValueError,
     "imu cannot be null"),
    (("imu", None), ValueError, "kinematics cannot be null"),
    (("imu", None, FusedOdometryConfig(turn_axis="sideways")), ValueError,
     "kinematics cannot be null"),
    (("imu", "model", FusedOdometryConfig(turn_axis="sideways")), ValueError,
     AXIS_ERROR.format("sideways")),
    (("imu", "model", FusedOdometryConfig(turn_axis="-world_z ")), ValueError,
     AXIS_ERROR.format("-world_z ")),
    (("imu", "model", None), TypeError, None),
    (("imu", 42), TypeError, None),
    (("model", "model"), TypeError, None),
    (("imu", "imu"), TypeError, None),
    (("imu",), TypeError, None),
    (("imu", "model", FusedOdometryConfig(), 1), TypeError, None),
])
def test_construction_errors_leave_the_imu_alone(imu, model, args, error, message):
    objects = {"imu": imu, "model": model}
    args = [objects.get(a, a) if isinstance(a, str) else a for a in args]
    imu.set_yaw_rate_axis_mode("body_y")
    with pytest.raises(error) as info:
        FusedOdometry(*args)
    if message is not None:
        assert str(info.value) == message
    assert imu.get_yaw_rate_axis_mode() == "body_y"


def test_arguments_by_keyword_and_imu_subclass(model):
    class Imu(hal.IMU):
        pass

    imu = Imu()
    odometry = FusedOdometry(config=FusedOdometryConfig(turn_axis="y"), kinematics=model, imu=imu)
    odometry.update(dt=0.5)
    assert odometry.get_heading_error(target_heading_rad=1.0) == pytest.approx(1.0, abs=1e-15)
    assert imu.get_yaw_rate_axis_mode() == "body_y"


@pytest.mark.parametrize("call", [
    lambda o: o.update("0.1"),
    lambda o: o.update(),
    lambda o: o.update(0.1, 0.2),
    lambda o: o.get_heading_error(None),
    lambda o: o.get_heading(1.0),
    lambda o: FusedOdometry.update(foundation.Pose(), 0.1),
])
def test_method_argument_errors(imu, model, call):
    odometry = FusedOdometry(imu, model)
    with pytest.raises(TypeError):
        call(odometry)
    assert odometry.get_path_length() == 0.0


def test_fresh_odometry(imu, model):
    odometry = FusedOdometry(imu, model)
    pose = odometry.get_pose()
    assert type(pose) is foundation.Pose
    assert position(odometry) == [0.0, 0.0, 0.0]
    assert pose.heading == 0.0
    assert odometry.get_heading() == 0.0
    assert odometry.get_path_length() == 0.0
    assert odometry.get_heading_error(math.pi) == -math.pi
    assert odometry.get_heading_error(-math.pi) == -math.pi
    assert odometry.get_heading_error(4.0) == pytest.approx(4.0 - 2 * math.pi, abs=1e-15)
    assert odometry.get_absolute_heading() == 0.0


@pytest.mark.parametrize("config, weights", [
    # The weight of the kinematics velocity in each later update (the mock IMU answers zero).
    (FusedOdometryConfig(), F32(0.95)),
    (FusedOdometryConfig(bemf_trust=1.5), F32(1.0)),
    (FusedOdometryConfig(bemf_trust=-0.2), F32(0.0)),
    (FusedOdometryConfig(enable_accel_fusion=False, bemf_trust=0.0), F32(1.0)),
])
def test_first_update_is_kinematics_only_then_blended(imu, model, config, weights):
    odometry = FusedOdometry(imu, model, config)
    f = F32(0.1)
    odometry.update(0.1)
    x = f * F32(1.0)
    path = 0.1
    assert position(odometry) == [float(x), 0.0, 0.0]
    assert odometry.get_path_length() == path
    for _ in range(3):
        odometry.update(0.1)
        x = x + f * weights
        path = path + float(weights) * 0.1
        assert position(odometry) == [float(x), 0.0, 0.0]
        assert odometry.get_path_length() == path


def test_updates_that_do_not_advance(imu, model):
    odometry = FusedOdometry(imu, model)
    odometry.update(0.0)
    odometry.update(-1.0)
    assert odometry.get_path_length() == 0.0
    assert position(odometry) == [0.0, 0.0, 0.0]
    odometry.update(math.nan)
    assert math.isnan(odometry.get_path_length())
    assert all(math.isnan(v) for v in position(odometry))
    odometry.reset()
    assert position(odometry) == [0.0, 0.0, 0.0]
    assert math.isnan(odometry.get_path_length())


def test_results_are_copies(imu, model):
    odometry = FusedOdometry(imu, model, FusedOdometryConfig(enable_accel_fusion=False))
    odometry.update(0.5)
    pose = odometry.get_pose()
    pose.heading = 2.0
    pose.position = (9, 9, 9)
    assert odometry.get_pose().heading == 0.0
    assert position(odometry) == [0.5, 0.0, 0.0]
    assert odometry.get_pose() is not odometry.get_pose()
    assert odometry.get_distance_from_origin() is not odometry.get_distance_from_origin()


def test_reset_returns_to_origin_and_resets_the_model(imu, model):
    odometry = FusedOdometry(imu, model)
    for _ in range(3):
        odometry.update(0.1)
    path = odometry.get_path_length()
    odometry.reset()
    assert model.reset_count == 1
    assert position(odometry) == [0.0, 0.0, 0.0]
    assert repr(odometry.get_distance_from_origin()) == (
        "<DistanceFromOrigin forward=0.000000 lateral=0.000000 straight_line=0.000000>")
    assert odometry.get_heading() == 0.0
    assert odometry.get_path_length() == path
    # Kinematics alone again for the first update after the reset.
    odometry.update(0.1)
    assert position(odometry) == [float(F32(0.1)), 0.0, 0.0]
    odometry.reset()
    assert model.reset_count == 2


def test_config_is_copied_at_construction(imu, model):
    config = FusedOdometryConfig(enable_accel_fusion=False)
    odometry = FusedOdometry(imu, model, config)
    config.enable_accel_fusion = True
    config.bemf_trust = 0.0
    config.turn_axis = "body_x"
    for _ in range(3):
        odometry.update(0.5)
    assert position(odometry) == [1.5, 0.0, 0.0]
    odometry.reset()
    assert imu.get_yaw_rate_axis_mode() == "world_z"


def test_odometry_keeps_imu_and_model_alive():
    imu = hal.IMU()
    model = kinematics.ConstantKinematics(vx=1.0)
    odometry = FusedOdometry(imu, model, FusedOdometryConfig(turn_axis="body_z"))
    wrappers = [weakref.ref(imu), weakref.ref(model)]
    del imu, model
    gc.collect()
    assert [w() for w in wrappers] == [None, None]
    odometry.update(0.5)
    odometry.update(0.5)
    assert odometry.get_absolute_heading() == 0.0
    assert position(odometry)[0] == pytest.approx(0.5 + 0.5 * 0.95)
    odometry.reset()


def test_building_and_resetting_rewrite_the_shared_imu_axis(imu, model):
    imu.set_yaw_rate_axis_mode("body_x")
    first = FusedOdometry(imu, model)
    assert imu.get_yaw_rate_axis_mode() == "world_z"
    second = FusedOdometry(imu, model, FusedOdometryConfig(turn_axis="-body_y"))
    assert imu.get_yaw_rate_axis_mode() == "body_y"
    first.reset()
    assert imu.get_yaw_rate_axis_mode() == "world_z"
    imu.set_yaw_rate_axis_mode("z")
    second.update(0.1)
    assert imu.get_yaw_rate_axis_mode() == "body_z"
    second.reset()
    assert imu.get_yaw_rate_axis_mode() == "body_y"


def reported(result):
    """The value that a child printed as JSON after "RESULT " (log lines share its stdout)."""
    lines = [line for line in result.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, result.stdout
    return json.loads(lines[0][len("RESULT "):])


def parse_log(result):
    """(level, source, message) of every line of the child's log file."""
    lines = []
    for line in result.log.splitlines():
        _, _, level, source, message = line.split(" | ", 4)
        lines.append((level.strip(), source.strip(), message))
    return lines


def test_reset_warning_starts_velquist_logging(run_python):
    result = run_python("""
        import os
        import zintra.hal, zintra.kinematics, zintra.velquist
        odometry = zintra.velquist.FusedOdometry(zintra.hal.IMU(),
                                                 zintra.kinematics.ConstantKinematics())
        path = os.path.join(".zintra", "logs", "corvex.log")
        before = open(path).read().count("\\n") if os.path.exists(path) else 0
        odometry.reset()
        odometry.reset()
        print("RESULT", before)
        """)
    assert result.returncode == 0, result.stderr
    before = reported(result)
    # zintra.hal writes its own lines at exit, after these.
    lines = parse_log(result)[before:before + 3]
    folder = os.path.join(str(result.cwd.resolve()), ".zintra", "logs")
    assert lines == [
        ("info", "", f"Logging to directory: {folder}"),
        ("warning", "o.fused_odometry", "FusedOdometry::reset to origin"),
        ("warning", "o.fused_odometry", "FusedOdometry::reset to origin"),
    ]
    assert "FusedOdometry::reset to origin" in result.stdout


def test_foundation_filters_do_not_reach_velquist(run_python):
    result = run_python("""
        import zintra.foundation as f
        import zintra.hal, zintra.kinematics, zintra.velquist
        f.initialize_logging()
        f.set_global_level(f.Level.off)
        f.set_file_level("fused_odometry", f.Level.off)
        f.set_package_level("corvex-odometry", f.Level.off)
        f.shutdown_logging()
        zintra.velquist.FusedOdometry(zintra.hal.IMU(),
                                      zintra.kinematics.ConstantKinematics()).reset()
        """)
    assert result.returncode == 0, result.stderr
    assert ("warning", "o.fused_odometry", "FusedOdometry::reset to origin") in parse_log(result)


def test_import_adds_no_thread_to_what_hal_starts(run_python):
    result = run_python("""
        import os
        import zintra.hal
        before = len(os.listdir("/proc/self/task"))
        import zintra.velquist
        print("RESULT", [before, len(os.listdir("/proc/self/task"))])
        """)
    assert result.returncode == 0, result.stderr
    before, after = reported(result)
    assert before == after


# Each row breaks one import of the chain in a fresh interpreter, then records which zintra
# modules the import system was asked for afterwards.
CHAIN_PRELUDE = """
import json, pathlib, sys, tempfile
asked = []
class Recorder:
    def find_spec(self, name, path=None, target=None):
        asked.append(name)
        return None
sys.meta_path.insert(0, Recorder())
import zintra
"""

CHAIN_EPILOGUE = """
try:
    import zintra.velquist
    report = {"imported": True}
except ImportError as e:
    report = {"error": repr(e), "cause": repr(e.__cause__),
              "cause_cause": repr(e.__cause__.__cause__),
              "same_context": e.__context__ is e.__cause__}
chain = {"zintra.foundation", "zintra.odometry", "zintra.hal", "zintra.kinematics",
         "zintra.velquist"}
report["asked"] = [n for n in asked if n in chain]
report["loaded"] = sorted(n for n in sys.modules if n in chain)
print("RESULT", json.dumps(report))
"""

RAISING_MODULE = """
shadow = pathlib.Path(tempfile.mkdtemp())
(shadow / "{name}.py").write_text("raise RuntimeError('{name} broke')")
zintra.__path__.insert(0, str(shadow))
"""


@pytest.mark.parametrize("setup, cause, cause_cause, asked, loaded", [
    ('sys.modules["zintra.odometry"] = None',
     "ModuleNotFoundError('import of zintra.odometry halted; None in sys.modules')", "None",
     ["zintra.velquist"], ["zintra.odometry"]),
    ('sys.modules["zintra.foundation"] = None',
     "ImportError('initialization failed')",
     "ModuleNotFoundError('import of zintra.foundation halted; None in sys.modules')",
     ["zintra.velquist", "zintra.odometry"], ["zintra.foundation"]),
    ('sys.modules["zintra.hal"] = None',
     "ModuleNotFoundError('import of zintra.hal halted; None in sys.modules')", "None",
     ["zintra.velquist", "zintra.odometry", "zintra.foundation"],
     ["zintra.foundation", "zintra.hal", "zintra.odometry"]),
    ('sys.modules["zintra.kinematics"] = None',
     "ModuleNotFoundError('import of zintra.kinematics halted; None in sys.modules')", "None",
     ["zintra.velquist", "zintra.odometry", "zintra.foundation", "zintra.hal"],
     ["zintra.foundation", "zintra.hal", "zintra.kinematics", "zintra.odometry"]),
    (RAISING_MODULE.format(name="hal"), "RuntimeError('hal broke')", "None",
     ["zintra.velquist", "zintra.odometry", "zintra.foundation", "zintra.hal"],
     ["zintra.foundation", "zintra.odometry"]),
    (RAISING_MODULE.format(name="kinematics"), "RuntimeError('kinematics broke')", "None",
     ["zintra.velquist", "zintra.odometry", "zintra.foundation", "zintra.hal",
      "zintra.kinematics"],
     ["zintra.foundation", "zintra.hal", "zintra.odometry"]),
])
def test_import_chain_stops_at_the_first_failure(run_python, setup, cause, cause_cause, asked,
                                                  loaded):
    result = run_python(CHAIN_PRELUDE + setup + CHAIN_EPILOGUE)
    assert result.returncode == 0, result.stderr
    report = reported(result)
    assert report["error"] == "ImportError('initialization failed')"
    assert report["cause"] == cause
    assert report["cause_cause"] == cause_cause
    assert report["same_context"] is True
    assert report["asked"] == asked
    assert report["loaded"] == loaded
