import pytest

import zintra.foundation as foundation
import zintra.odometry as odometry
from zintra.odometry import IOdometry

D1_FIRST_LINE = "Internal: absolute IMU heading unaffected by reset()."
D1_RETURNS = "Returns:\n    Heading in radians (CCW-positive). Stable across odometry resets."
D2 = ("Get cumulative path length (odometer) in meters.\n\n"
      "Monotonically increasing \u2014 NOT affected by reset().\n"
      "Accumulates distance traveled each update cycle regardless of direction.\n\n"
      "Returns:\n    Total distance traveled in meters since construction.")


def split_doc(method):
    """(signature line, docstring) of a bound method."""
    signature, _, doc = method.__doc__.partition("\n")
    return signature, doc.strip("\n")


def test_module_surface():
    assert odometry.__doc__ == "Python bindings for corvex-odometry"
    assert [n for n in vars(odometry) if not n.startswith("_")] == ["IOdometry"]
    assert IOdometry.__doc__ is None
    assert [n for n in vars(IOdometry) if not n.startswith("_")] == [
        "update", "get_pose", "get_absolute_heading", "get_path_length", "reset"]
    for name in ("get_heading", "get_heading_error", "get_distance_from_origin"):
        assert not hasattr(IOdometry, name)


@pytest.mark.parametrize("name, signature, doc", [
    ("update", "update(self: zintra.odometry.IOdometry, dt: float) -> None", ""),
    ("get_pose", "get_pose(self: zintra.odometry.IOdometry) -> zintra.foundation.Pose", ""),
    ("get_path_length", "get_path_length(self: zintra.odometry.IOdometry) -> float", D2),
    ("reset", "reset(self: zintra.odometry.IOdometry) -> None", ""),
    ("get_absolute_heading", "get_absolute_heading(self: zintra.odometry.IOdometry) -> float",
     None),
])
def test_method_signatures_and_docstrings(name, signature, doc):
    got_signature, got_doc = split_doc(getattr(IOdometry, name))
    assert got_signature == signature
    if doc is not None:
        assert got_doc == doc


def test_absolute_heading_docstring():
    _, doc = split_doc(IOdometry.get_absolute_heading)
    assert len(doc) == 353
    assert doc.startswith(D1_FIRST_LINE + "\n\n")
    assert doc.endswith("\n\n" + D1_RETURNS)
    assert doc.count("\u2014") == 1
    assert "user-facing API \u2014" in doc
    assert "``robot.localization.get_pose().heading``" in doc
    assert "Phase 4 of the absolute-motion plan" in doc
    assert "native localization service still consumes it internally" in doc


def test_no_constructor_for_the_class_or_a_python_subclass():
    with pytest.raises(TypeError, match="No constructor defined!"):
        IOdometry()

    class Estimator(IOdometry):
        pass

    with pytest.raises(TypeError):
        Estimator()


@pytest.fixture
def fused():
    velquist = pytest.importorskip("zintra.velquist")
    hal = pytest.importorskip("zintra.hal")
    kinematics = pytest.importorskip("zintra.kinematics")
    return velquist.FusedOdometry(hal.IMU(), kinematics.ConstantKinematics(vx=1.0))


def test_base_methods_reach_the_implementation(fused):
    assert isinstance(fused, IOdometry)
    IOdometry.update(fused, 0.0)
    assert fused.get_path_length() == 0.0
    IOdometry.update(fused, 1)
    assert IOdometry.get_path_length(fused) == fused.get_path_length() == 1.0
    pose = IOdometry.get_pose(fused)
    assert type(pose) is foundation.Pose
    assert pose is not IOdometry.get_pose(fused)
    assert list(pose.position) == list(fused.get_pose().position) == [1.0, 0.0, 0.0]
    assert pose.heading == fused.get_pose().heading
    assert IOdometry.get_absolute_heading(fused) == fused.get_absolute_heading()
    IOdometry.reset(fused)
    assert list(fused.get_pose().position) == [0.0, 0.0, 0.0]
    assert IOdometry.get_path_length(fused) == 1.0


@pytest.mark.parametrize("call", [
    lambda f: IOdometry.update(f, "0.1"),
    lambda f: IOdometry.update(f, None),
    lambda f: IOdometry.update(f),
    lambda f: IOdometry.update(None, 0.1),
    lambda f: IOdometry.get_path_length(object()),
    lambda f: IOdometry.reset(foundation.Pose()),
])
def test_bad_arguments_raise_type_error(fused, call):
    with pytest.raises(TypeError):
        call(fused)
    assert fused.get_path_length() == 0.0


def test_import_fails_when_foundation_fails(run_python):
    result = run_python("""
        import sys
        sys.modules["zintra.foundation"] = None
        try:
            import zintra.odometry
        except ImportError as e:
            print(repr(e), "|", repr(e.__cause__), "|", e.__context__ is e.__cause__)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "ImportError('initialization failed') | ModuleNotFoundError('import of "
        "zintra.foundation halted; None in sys.modules') | True")
