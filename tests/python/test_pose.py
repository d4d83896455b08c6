"""Pose.position against numpy; also run with numpy 1.x by `make test`."""

import numpy as np
import pytest

import zintra.foundation as f


def test_numpy_is_imported_lazily(run_python):
    child = run_python("""
        import sys
        import zintra.foundation as f
        assert "numpy" not in sys.modules
        f.Pose().heading
        assert "numpy" not in sys.modules
        f.Pose().position
        assert "numpy" in sys.modules
    """)
    assert child.returncode == 0, child.stderr


def test_position_is_a_read_only_live_view():
    pose = f.Pose()
    arr = pose.position
    assert (arr.dtype, arr.shape, arr.strides) == (np.float32, (3,), (4,))
    assert not arr.flags.writeable
    with pytest.raises(ValueError):
        arr[0] = 1.0
    pose.position = (1, 2, 3)
    assert arr.tolist() == [1.0, 2.0, 3.0]
    del pose
    assert arr.tolist() == [1.0, 2.0, 3.0]  # the view keeps its Pose alive


@pytest.mark.parametrize("value, expected", [
    ([1, 2, 3], [1, 2, 3]),
    ((0.5, -1.5, 2.25), [0.5, -1.5, 2.25]),
    ([[1], [2], [3]], [1, 2, 3]),
    (np.array([1, 2, 3], dtype=np.int64), [1, 2, 3]),
    (np.array([0.1, 0.2, 0.3]), np.array([0.1, 0.2, 0.3], dtype=np.float32).tolist()),
    (np.array([[4.0], [5.0], [6.0]], dtype=np.float16), [4, 5, 6]),
    ([True, False, True], [1, 0, 1]),
    (np.array([1, 2.5, 3], dtype=object), [1, 2.5, 3]),
    ([np.float32(1), 2, 2**70], [1, 2, np.float32(2**70)]),
])
def test_position_assignment(value, expected):
    pose = f.Pose()
    pose.position = value
    assert pose.position.tolist() == expected


@pytest.mark.parametrize("value", [
    [[1, 2, 3]], [1, 2], [1, 2, 3, 4], ["a", "b", "c"], None, 3.0, [[1, 2], [3, 4]],
    # Content that is not three real numbers, though numpy would copy it into floats.
    ["1", "2", "3"], np.array(["1", "2", "3"]), [b"1", b"2", b"3"], [None, 1, 2],
    [1j, 2, 3], np.array([1, None, 3], dtype=object),
])
def test_bad_position_raises_and_keeps_value(value):
    pose = f.Pose()
    pose.position = (7, 8, 9)
    with pytest.raises(TypeError):
        pose.position = value
    assert pose.position.tolist() == [7, 8, 9]


def test_heading_and_repr():
    pose = f.Pose()
    pose.heading = 0.1
    assert pose.heading == 0.10000000149011612
    pose.position = (1.5, -2.25, 0)
    pose.heading = np.pi / 2
    assert repr(pose) == "Pose(position=[1.5, -2.25, 0], heading=1.5708)"


def test_position_signatures():
    prop = f.Pose.position
    assert prop.fget.__doc__.startswith(
        "(self: zintra.foundation.Pose) -> numpy.ndarray[numpy.float32[3, 1]]")
    assert prop.fset.__doc__.startswith(
        "(self: zintra.foundation.Pose, arg0: numpy.ndarray[numpy.float32[3, 1]]) -> None")
