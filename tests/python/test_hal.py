"""The zintra.hal module surface: docstring, contents, import order and argument conversion."""

import pytest

import zintra.foundation as foundation
import zintra.hal as hal


def test_module_docstring_and_contents_in_registration_order():
    assert hal.__doc__ == "Python bindings for corvex-hal"
    names = [name for name in vars(hal) if not name.startswith("__")]
    assert names == ["IMU", "AnalogSensor", "DigitalSensor", "IMotor", "Motor", "Servo",
                     "IOdometryBridge", "OdometryBridge", "platform"]


@pytest.mark.parametrize("cls, base", [
    (hal.IMU, None),
    (hal.AnalogSensor, None),
    (hal.DigitalSensor, None),
    (hal.IMotor, None),
    (hal.Motor, hal.IMotor),
    (hal.Servo, None),
    (hal.IOdometryBridge, None),
    (hal.OdometryBridge, hal.IOdometryBridge),
])
def test_classes_belong_to_hal_with_their_python_base(cls, base):
    assert cls.__module__ == "zintra.hal"
    if base is None:
        assert [b.__name__ for b in cls.__bases__] == ["pybind11_object"]
    else:
        assert cls.__bases__ == (base,)


@pytest.mark.parametrize("call", [
    pytest.param(lambda: hal.IMotor(), id="IMotor()"),
    pytest.param(lambda: hal.IOdometryBridge(), id="IOdometryBridge()"),
])
def test_interfaces_have_no_constructor(call):
    with pytest.raises(TypeError):
        call()


def test_importing_hal_alone_imports_foundation_first(run_python):
    child = run_python("""
        import sys
        import zintra.hal as hal
        assert "zintra.foundation" in sys.modules
        from zintra.foundation import MotorCalibration
        motor = hal.Motor(0, False, MotorCalibration())
        print("RESULT", motor.port, motor.get_calibration().vel_lpf_alpha)
    """)
    assert child.returncode == 0, child.stderr
    assert "RESULT 0 0.5" in child.stdout.splitlines()


def test_failed_foundation_import_fails_with_initialization_failed(run_python):
    child = run_python("""
        import sys
        sys.modules["zintra.foundation"] = None
        try:
            import zintra.hal
        except ImportError as error:
            cause = error.__cause__
            print("RESULT", str(error), "|", isinstance(cause, ImportError), "|",
                  error.__context__ is cause)
    """)
    assert child.returncode == 0, child.stderr
    assert "RESULT initialization failed | True | True" in child.stdout.splitlines()


# Each bad port is refused by the binding layer; had one been narrowed to port 0 it would meet
# the live sensor there and log the port warning.
BAD_PORTS = ['"0"', "2**40", "2**32", "-2**31 - 1", "0.0", "None", "[0]"]


def test_unconvertible_ports_raise_type_error_without_claiming(run_python):
    child = run_python(f"""
        import zintra.hal as hal
        held = [hal.AnalogSensor(0), hal.DigitalSensor(0), hal.Motor(0), hal.Servo(0)]
        refused = 0
        for cls in (hal.AnalogSensor, hal.DigitalSensor, hal.Motor, hal.Servo):
            for bad in ({", ".join(BAD_PORTS)},):
                try:
                    cls(bad)
                except TypeError:
                    refused += 1
        print("RESULT", refused)
    """)
    assert child.returncode == 0, child.stderr
    assert f"RESULT {4 * len(BAD_PORTS)}" in child.stdout.splitlines()
    assert child.log_lines("is already in use!") == []


@pytest.mark.parametrize("value", [5, True])
def test_integers_and_index_objects_convert_to_ports(value):
    class Index:
        def __index__(self):
            return int(value)

    assert hal.DigitalSensor(Index()).port == int(value)
    assert hal.DigitalSensor(value).port == int(value)


@pytest.mark.parametrize("call, exception, text", [
    (lambda: hal.AnalogSensor(6), IndexError, "Port number out of range"),
    (lambda: hal.Motor(1).set_speed(-101), IndexError, "speed -100 - 100"),
    (lambda: hal.Motor(1, False, foundation.MotorCalibration(0.0, 0.5)), ValueError,
     "MotorCalibration: ticks_to_rad must be > 0"),
    (lambda: hal.IMU().set_yaw_rate_axis_mode("q"), ValueError,
     "Invalid turn axis mode 'q'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z"),
])
def test_native_errors_reach_python_translated(call, exception, text):
    with pytest.raises(exception) as raised:
        call()
    assert type(raised.value) is exception
    assert str(raised.value) == text


def test_hal_logs_through_its_own_copy_of_logging(run_python):
    child = run_python("""
        import zintra.foundation as foundation
        foundation.set_global_level(foundation.Level.off)
        foundation._log_filtered(foundation.Level.warn, "src/corvex-x/probe", "silenced here")
        import zintra.hal as hal
        first, second = hal.IMU(), hal.IMU()
    """)
    assert child.returncode == 0, child.stderr
    # The threshold silenced foundation's own filtered line but not hal's warning.
    assert child.log_lines("silenced here") == []
    [line] = child.log_lines("IMU is already initialized!")
    assert "| warning  | p.MPU9250                      | IMU is already initialized!" in line
