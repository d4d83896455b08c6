import pytest

import zintra.kinematics as kinematics


def test_module_is_the_stand_in():
    assert "stand-in" in kinematics.__doc__
    assert [n for n in vars(kinematics) if not n.startswith("_")] == [
        "IKinematics", "ConstantKinematics"]
    assert issubclass(kinematics.ConstantKinematics, kinematics.IKinematics)


def test_interface_has_no_constructor():
    with pytest.raises(TypeError, match="zintra.kinematics.IKinematics: No constructor defined!"):
        kinematics.IKinematics()


def test_constructor_signature():
    assert kinematics.ConstantKinematics.__init__.__doc__.startswith(
        "__init__(self: zintra.kinematics.ConstantKinematics, vx: float = 0.0, vy: float = 0.0, "
        "wz: float = 0.0) -> None")


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (0.0, 0.0, 0.0)),
    ((1.5,), {}, (1.5, 0.0, 0.0)),
    ((1, 2, 3), {}, (1.0, 2.0, 3.0)),
    ((), {"wz": -0.5}, (0.0, 0.0, -0.5)),
    ((), {"vy": 0.25, "vx": -2.0}, (-2.0, 0.25, 0.0)),
])
def test_constructor_sets_velocity(args, kwargs, expected):
    model = kinematics.ConstantKinematics(*args, **kwargs)
    assert (model.vx, model.vy, model.wz) == expected
    assert model.reset_count == 0


def test_velocity_is_read_write_and_reset_count_read_only():
    model = kinematics.ConstantKinematics()
    model.vx, model.vy, model.wz = 0.1, -0.2, 3
    assert (model.vx, model.vy, model.wz) == (0.1, -0.2, 3.0)
    with pytest.raises(AttributeError):
        model.reset_count = 5
    with pytest.raises(TypeError):
        model.vx = "fast"
    assert model.vx == 0.1


@pytest.mark.parametrize("call", [
    lambda: kinematics.ConstantKinematics("1"),
    lambda: kinematics.ConstantKinematics(1.0, 2.0, 3.0, 4.0),
    lambda: kinematics.ConstantKinematics(speed=1.0),
])
def test_bad_constructor_arguments(call):
    with pytest.raises(TypeError):
        call()
