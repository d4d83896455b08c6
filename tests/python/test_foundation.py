import math
import sys

import pytest

import zintra.foundation as f

PID_DEFAULT_REPR = ("PidConfig(kp=1, ki=0, kd=0, integral_max=10, integral_deadband=0.01, "
                    "derivative_lpf_alpha=0.1, output_min=-10, output_max=10)")


def test_module_surface():
    assert f.__doc__ == "Python bindings for corvex-foundation"
    for name in ("PidConfig", "PidController", "PidGains", "Feedforward", "MotorCalibration",
                 "FeedforwardController", "ChassisVelocity", "Pose"):
        cls = getattr(f, name)
        assert cls.__module__ == "zintra.foundation"
        assert cls.__doc__ is None


@pytest.mark.parametrize("cls, fields", [
    (f.PidGains, {"kp": 1.0, "ki": 0.0, "kd": 0.0}),
    (f.Feedforward, {"kS": 0.0, "kV": 0.0, "kA": 0.0}),
    (f.MotorCalibration, {"ticks_to_rad": 0.004363323129985824, "vel_lpf_alpha": 0.5}),
    (f.ChassisVelocity, {"vx": 0.0, "vy": 0.0, "wz": 0.0}),
    (f.PidConfig, {"kp": 1.0, "ki": 0.0, "kd": 0.0, "integral_max": 10.0,
                   "integral_deadband": 0.01, "derivative_lpf_alpha": 0.1,
                   "output_min": -10.0, "output_max": 10.0}),
])
def test_records_defaults_fields_and_keywords(cls, fields):
    default = cls()
    assert {k: getattr(default, k) for k in fields} == fields
    values = {k: float(i) + 0.5 for i, k in enumerate(fields)}
    built = cls(**values)
    assert {k: getattr(built, k) for k in fields} == values
    positional = cls(*values.values())
    assert {k: getattr(positional, k) for k in fields} == values
    # Assignment takes ints and objects with __float__/__index__, stored unchecked.
    name = next(iter(fields))
    for value, expected in ((3, 3.0), (math.inf, math.inf)):
        setattr(built, name, value)
        assert getattr(built, name) == expected
    setattr(built, name, math.nan)
    assert math.isnan(getattr(built, name))


@pytest.mark.parametrize("call", [
    lambda: f.PidGains(2.0, 0.5),
    lambda: f.PidGains(kp=2.0),
    lambda: f.Feedforward(1.0),
    lambda: f.MotorCalibration(ticks_to_rad=1.0),
    lambda: f.ChassisVelocity(1.0, 2.0),
    lambda: f.Pose(1.0),
    lambda: f.PidConfig(kp="2"),
    lambda: f.PidConfig(bogus=1.0),
    lambda: f.PidController(f.Feedforward()),
    lambda: f.PidController(None),
    lambda: f.FeedforwardController(f.PidConfig()),
    lambda: f.PidController().update("1", 0.1),
    lambda: f.PidController().update(1.0),
    lambda: f.PidController().set_gains(1.0, 2.0),
    lambda: f.FeedforwardController().calculate(None),
])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_bad_attribute_assignment_leaves_value():
    gains = f.PidGains(1.0, 2.0, 3.0)
    with pytest.raises(TypeError):
        gains.kp = "x"
    assert gains.kp == 1.0
    ctrl = f.FeedforwardController(f.Feedforward(1.0, 2.0, 3.0))
    with pytest.raises(TypeError):
        ctrl.config = f.PidGains()
    assert (ctrl.config.kS, ctrl.config.kV, ctrl.config.kA) == (1.0, 2.0, 3.0)


@pytest.mark.parametrize("value, text", [
    (f.PidConfig(), PID_DEFAULT_REPR),
    (f.MotorCalibration(), "MotorCalibration(ticks_to_rad=0.00436332, vel_lpf_alpha=0.5)"),
    (f.PidGains(), "PidGains(kp=1, ki=0, kd=0)"),
    (f.Feedforward(0.5, -0.0, 1234567.0), "Feedforward(kS=0.5, kV=-0, kA=1.23457e+06)"),
    (f.ChassisVelocity(1.5, -0.25, 1e-7), "ChassisVelocity(vx=1.5, vy=-0.25, wz=1e-07)"),
    (f.Pose(), "Pose(position=[0, 0, 0], heading=0)"),
])
def test_repr_and_str(value, text):
    assert repr(value) == text
    assert str(value) == text


def test_calibration_accepts_any_values():
    cal = f.MotorCalibration(0.0, 2.0)
    assert (cal.ticks_to_rad, cal.vel_lpf_alpha) == (0.0, 2.0)


def test_signatures_show_default_reprs():
    assert f.PidController.__init__.__doc__.startswith(
        "__init__(self: zintra.foundation.PidController, config: zintra.foundation.PidConfig = "
        + PID_DEFAULT_REPR + ") -> None")
    assert f.FeedforwardController.__init__.__doc__.startswith(
        "__init__(self: zintra.foundation.FeedforwardController, config: "
        "zintra.foundation.Feedforward = Feedforward(kS=0, kV=0, kA=0)) -> None")
    assert f.PidController.update.__doc__.startswith(
        "update(self: zintra.foundation.PidController, error: float, dt: float) -> float")
    assert f.FeedforwardController.calculate.__doc__.startswith(
        "calculate(self: zintra.foundation.FeedforwardController, velocity: float, "
        "acceleration: float = 0.0) -> float")
    assert f.PidController.integral.fget.__doc__.startswith(
        "(arg0: zintra.foundation.PidController) -> float")


def test_pid_worked_example():
    pid = f.PidController(f.PidConfig(kp=2, ki=1, kd=0.5, derivative_lpf_alpha=0.5))
    assert (pid.update(1.0, 0.5), pid.integral, pid.derivative) == (2.5, 0.5, 0.0)
    assert (pid.update(0.5, 0.5), pid.integral, pid.derivative) == (1.5, 0.75, -0.5)
    assert (pid.update(0.5, 0.0), pid.integral, pid.derivative) == (0.0, 0.75, -0.5)
    assert (pid.update(-0.005, 0.5), pid.integral, pid.derivative) == (0.3625, 0.75, -0.755)
    pid.reset()
    assert (pid.integral, pid.derivative) == (0.0, 0.0)
    with pytest.raises(AttributeError):
        pid.integral = 1.0
    assert not hasattr(pid, "config")


def test_controller_copies_its_configuration():
    cfg = f.PidConfig(kp=2.0)
    pid = f.PidController(cfg)
    cfg.kp = 100.0
    assert pid.update(1.0, 1.0) == 2.0
    # Defaulted controllers do not share the default object's state.
    a, b = f.PidController(), f.PidController()
    a.set_gains(5, 0, 0)
    assert b.update(1.0, 1.0) == 1.0


def test_feedforward_config_is_a_live_reference():
    ctrl = f.FeedforwardController()
    ctrl.config.kV = 2.0
    assert ctrl.calculate(1.0) == 2.0
    cfg = ctrl.config
    ctrl.config = f.Feedforward(0.5, 2.0, 0.25)
    assert (cfg.kS, ctrl.calculate(-1.0, 4.0)) == (0.5, -1.5)
    assert ctrl.calculate(0.0, 4.0) == ctrl.calculate(-0.0, 4.0) == 1.0
    del ctrl
    cfg.kV = 3.0  # the view keeps the controller alive
    assert cfg.kV == 3.0


def test_no_value_equality():
    assert f.Pose() != f.Pose()
    p = f.Pose()
    assert p == p
