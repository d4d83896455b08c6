"""Motors, sensors, servos and the odometry bridge of zintra.hal on the mock platform."""

import math

import pytest

import zintra.foundation as foundation
import zintra.hal as hal

DEFAULT_TICKS = 0.004363323129985824


def description(function):
    """The docstring below pybind11's signature line, or None."""
    signature, _, rest = function.__doc__.partition("\n")
    assert signature.startswith(function.__name__ + "(")
    return rest.strip() or None


OFF_DOC = "Disable motor completely (no power, no brake — free-spinning)"
RESET_DOC = "Reset the position counter to zero"

# name, docstring on IMotor, docstring on Motor
MOTOR_ENTRIES = [
    ("set_speed", None, None),
    ("set_velocity", "Set velocity target in BEMF units - firmware handles PID", None),
    ("move_to_position", "Move to absolute position at given velocity", None),
    ("move_relative", "Move relative position at given velocity", None),
    ("get_position", None, None),
    ("get_bemf", "Read current BEMF velocity value from firmware", None),
    ("is_done", "Check if position move is complete", None),
    ("brake", None, None),
    ("off", OFF_DOC, OFF_DOC),
    ("reset_position_counter", RESET_DOC, RESET_DOC),
    ("port", None, None),
    ("inverted", None, None),
    ("get_calibration", None, None),
    ("set_calibration", None, "Update motor calibration (including ticks_to_rad)"),
]


@pytest.mark.parametrize("name, interface_doc, motor_doc", MOTOR_ENTRIES)
def test_motor_entries_hide_the_interface_entries(name, interface_doc, motor_doc):
    interface_entry = vars(hal.IMotor)[name]
    motor_entry = vars(hal.Motor)[name]
    assert motor_entry is not interface_entry
    if isinstance(interface_entry, property):
        assert isinstance(motor_entry, property) and motor_entry.fset is None
        assert not interface_entry.__doc__ and not motor_entry.__doc__
        return
    assert description(interface_entry) == interface_doc
    assert description(motor_entry) == motor_doc
    assert f"(self: zintra.hal.IMotor" in interface_entry.__doc__
    assert f"(self: zintra.hal.Motor" in motor_entry.__doc__


def test_motor_class_members_in_registration_order():
    names = [name for name, _, _ in MOTOR_ENTRIES]
    assert [n for n in vars(hal.IMotor) if not n.startswith("_")] == names
    assert [n for n in vars(hal.Motor) if not n.startswith("_")] == (
        ["disable_all", "enable_all", "send_heartbeat"] + names)
    assert hal.Motor.__doc__ is None and hal.IMotor.__doc__ is None


def test_motor_constructor_signature_and_statics():
    calibration = repr(foundation.MotorCalibration())
    assert hal.Motor.__init__.__doc__.startswith(
        "__init__(self: zintra.hal.Motor, port: int, inverted: bool = False, "
        f"calibration: zintra.foundation.MotorCalibration = {calibration}) -> None")
    assert description(hal.Motor.__init__) is None
    assert description(hal.Motor.send_heartbeat) == (
        "Send a heartbeat to quorvel to keep the hardware watchdog alive.")
    assert description(hal.Motor.disable_all) is None
    assert description(hal.Motor.enable_all) is None
    for static in (hal.Motor.send_heartbeat, hal.Motor.disable_all, hal.Motor.enable_all):
        assert static() is None


def test_default_motor_and_calibration_copies():
    motor = hal.Motor(1)
    assert (motor.port, motor.inverted) == (1, False)
    calibration = motor.get_calibration()
    assert type(calibration) is foundation.MotorCalibration
    assert (calibration.ticks_to_rad, calibration.vel_lpf_alpha) == (DEFAULT_TICKS, 0.5)
    calibration.ticks_to_rad = 1.0
    assert motor.get_calibration().ticks_to_rad == DEFAULT_TICKS
    given = foundation.MotorCalibration(0.25, 0.75)
    motor.set_calibration(calibration=given)
    given.ticks_to_rad = 9.0
    assert motor.get_calibration().ticks_to_rad == 0.25
    # The default was copied into each motor, not shared with the first one's changes.
    assert hal.Motor(2).get_calibration().ticks_to_rad == DEFAULT_TICKS


def test_motor_keywords_and_mock_readings():
    motor = hal.Motor(port=3, inverted=True,
                      calibration=foundation.MotorCalibration(ticks_to_rad=0.5, vel_lpf_alpha=0.0))
    motor.set_speed(percent=-100)
    motor.set_velocity(velocity=-(2**31))
    motor.move_to_position(goal_position=100, velocity=10)
    motor.move_relative(delta_position=-100, velocity=10)
    motor.reset_position_counter()
    assert (motor.get_position(), motor.get_bemf(), motor.is_done()) == (0, 0, True)
    assert motor.inverted is True and motor.get_calibration().vel_lpf_alpha == 0.0
    motor.set_calibration(foundation.MotorCalibration(1.0, 1.0))
    assert motor.brake() is None and motor.off() is None


def test_interface_methods_dispatch_to_the_motor():
    motor = hal.Motor(0)
    with pytest.raises(IndexError, match="^speed -100 - 100$"):
        hal.IMotor.set_speed(motor, 101)
    hal.IMotor.set_speed(motor, 50)
    assert hal.IMotor.port.fget(motor) == 0
    assert hal.IMotor.get_calibration(motor).ticks_to_rad == DEFAULT_TICKS


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_index_objects_are_accepted_for_ints():
    motor = hal.Motor(Index(1))
    motor.set_speed(Index(-20))
    assert motor.port == 1


@pytest.mark.parametrize("call", [
    lambda m: m.set_speed(10.5),
    lambda m: m.set_speed(10.0),
    lambda m: m.set_speed(2**31),
    lambda m: m.set_speed(-(2**31) - 1),
    lambda m: m.set_speed("10"),
    lambda m: m.set_speed(None),
    lambda m: m.set_velocity(2**31),
    lambda m: m.move_to_position(1.5, 2),
    lambda m: m.move_relative(1, 2.5),
    lambda m: m.set_calibration(None),
    lambda m: m.set_calibration((0.1, 0.5)),
    lambda m: m.set_speed(),
    lambda m: m.set_speed(1, 2),
    lambda m: hal.Motor(1.0),
    lambda m: hal.Motor(0, "yes"),
    lambda m: hal.Motor(0, False, 1.0),
    lambda m: hal.Motor(0, False, None),
    lambda m: hal.Motor(port=2**32),
])
def test_unconvertible_motor_arguments_raise_type_error(call):
    motor = hal.Motor(1)
    with pytest.raises(TypeError):
        call(motor)
    assert motor.get_calibration().ticks_to_rad == DEFAULT_TICKS


BAD_CALIBRATIONS = [
    (0.0, 0.5, "MotorCalibration: ticks_to_rad must be > 0"),
    (-1.0, 0.5, "MotorCalibration: ticks_to_rad must be > 0"),
    (math.nan, 0.5, "MotorCalibration: ticks_to_rad must be > 0"),
    (math.nan, math.nan, "MotorCalibration: ticks_to_rad must be > 0"),
    (1.0, 1.5, "MotorCalibration: vel_lpf_alpha must be in [0, 1]"),
    (1.0, -0.5, "MotorCalibration: vel_lpf_alpha must be in [0, 1]"),
    (1.0, math.nan, "MotorCalibration: vel_lpf_alpha must be in [0, 1]"),
]


@pytest.mark.parametrize("ticks, alpha, text", BAD_CALIBRATIONS)
def test_invalid_calibration_is_refused_before_the_port(ticks, alpha, text):
    bad = foundation.MotorCalibration(ticks, alpha)
    with pytest.raises(ValueError) as raised:
        hal.Motor(9, False, bad)
    assert str(raised.value) == text
    motor = hal.Motor(2, False, foundation.MotorCalibration(0.5, 0.25))
    with pytest.raises(ValueError) as raised:
        motor.set_calibration(bad)
    assert str(raised.value) == text
    kept = motor.get_calibration()
    assert (kept.ticks_to_rad, kept.vel_lpf_alpha) == (0.5, 0.25)


@pytest.mark.parametrize("call, text", [
    (lambda: hal.Motor(5), "Port number out of range"),
    (lambda: hal.Motor(-1), "Port number out of range"),
    (lambda: hal.Motor(2**31 - 1), "Port number out of range"),
    (lambda: hal.Motor(1).set_speed(101), "speed -100 - 100"),
    (lambda: hal.Motor(1).set_speed(-101), "speed -100 - 100"),
    (lambda: hal.AnalogSensor(6), "Port number out of range"),
    (lambda: hal.AnalogSensor(-1), "Port number out of range"),
    (lambda: hal.DigitalSensor(16), "Port number out of range"),
    (lambda: hal.DigitalSensor(-(2**31)), "Port number out of range"),
    (lambda: hal.Servo(5), "Port number out of range"),
    (lambda: hal.Servo(-1), "Port number out of range"),
])
def test_range_errors_raise_index_error(call, text):
    with pytest.raises(IndexError) as raised:
        call()
    assert str(raised.value) == text


@pytest.mark.parametrize("make, attribute, value", [
    (lambda: hal.Motor(3), "port", 1),
    (lambda: hal.Motor(3), "inverted", True),
    (lambda: hal.AnalogSensor(3), "port", 2),
    (lambda: hal.DigitalSensor(3), "port", 2),
    (lambda: hal.Servo(3), "port", 2),
])
def test_read_only_attributes(make, attribute, value):
    device = make()
    before = getattr(device, attribute)
    with pytest.raises(AttributeError):
        setattr(device, attribute, value)
    assert getattr(device, attribute) == before


@pytest.mark.parametrize("cls, port", [
    (hal.AnalogSensor, 0), (hal.AnalogSensor, 5), (hal.DigitalSensor, 0),
    (hal.DigitalSensor, 15), (hal.Servo, 0), (hal.Servo, 4), (hal.Motor, 0), (hal.Motor, 4),
])
def test_ports_in_range_are_accepted(cls, port):
    assert cls(port).port == port
    assert cls(port=port).port == port


def test_sensor_readings_and_types():
    for port in range(6):
        readings = {hal.AnalogSensor(port).read() for _ in range(40)}
        assert readings <= {511, 512} and all(type(r) is int for r in readings)
    for port in (0, 3, 15):
        reading = hal.DigitalSensor(port).read()
        assert reading is False


@pytest.mark.parametrize("cls", [hal.AnalogSensor, hal.DigitalSensor, hal.Servo])
def test_sensor_and_servo_classes_have_no_docstrings(cls):
    assert cls.__doc__ is None
    for name in ["__init__"] + [n for n in vars(cls) if not n.startswith("_")]:
        if isinstance(vars(cls)[name], property):
            assert not vars(cls)[name].__doc__, name
        else:
            assert description(getattr(cls, name)) is None, name


def test_sensor_and_servo_members_in_registration_order():
    def members(cls):
        return [n for n in vars(cls) if not n.startswith("_")]

    assert members(hal.AnalogSensor) == ["read", "port"]
    assert members(hal.DigitalSensor) == ["read", "port"]
    assert members(hal.Servo) == ["set_position", "get_position", "enable", "disable", "port",
                                  "fully_disable_all", "set_smooth_position"]


@pytest.mark.parametrize("cls, bad", [
    (cls, bad) for cls in (hal.AnalogSensor, hal.DigitalSensor, hal.Servo)
    for bad in (1.0, "0", 2**40, None)
])
def test_unconvertible_ports_raise_type_error(cls, bad):
    with pytest.raises(TypeError):
        cls(bad)


def test_servo_positions_are_single_precision():
    servo = hal.Servo(0)
    assert servo.get_position() == 0.0
    servo.set_position(45.7)
    assert servo.get_position() == 45.70000076293945
    servo.set_position(90)
    assert servo.get_position() == 90.0 and type(servo.get_position()) is float
    servo.set_position(position=-5.0)
    assert servo.get_position() == -5.0
    servo.set_smooth_position(90.0, 30.0)
    assert servo.get_position() == 90.0
    servo.set_smooth_position(target_deg=12.5, speed_deg_per_sec=30.0, easing=1)
    assert servo.get_position() == 12.5
    servo.disable()
    servo.enable()
    assert servo.get_position() == 12.5
    assert hal.Servo.fully_disable_all() is None
    assert servo.get_position() == 12.5


@pytest.mark.parametrize("call", [
    lambda s: s.set_position("x"),
    lambda s: s.set_position(None),
    lambda s: s.set_smooth_position(1.0, 2.0, 1.5),
    lambda s: s.set_smooth_position(1.0, 2.0, 2**31),
    lambda s: s.set_smooth_position(1.0),
    lambda s: s.set_smooth_position(1.0, "fast"),
])
def test_unconvertible_servo_arguments_raise_type_error(call):
    servo = hal.Servo(1)
    servo.set_position(7.0)
    with pytest.raises(TypeError):
        call(servo)
    assert servo.get_position() == 7.0


def test_odometry_bridge_classes():
    assert hal.IOdometryBridge.__doc__ == (
        "Abstract interface for coprocessor odometry communication.")
    assert hal.OdometryBridge.__doc__ == (
        "Platform-provided odometry bridge for coprocessor communication.")
    bridge = hal.OdometryBridge()
    assert isinstance(bridge, hal.IOdometryBridge)
    assert [n for n in vars(hal.OdometryBridge) if not n.startswith("_")] == []
    assert [n for n in vars(hal.IOdometryBridge) if not n.startswith("_")] == []
    with pytest.raises(TypeError):
        hal.OdometryBridge(1)
    with pytest.raises(TypeError):
        hal.IOdometryBridge()


def lines_of(child, text):
    return [line for line in child.log_lines(text) if line.endswith("| " + text)]


def test_motor_log_lines(run_python):
    child = run_python("""
        import zintra.foundation as foundation
        import zintra.hal as hal
        four = hal.Motor(4)
        inverted = hal.Motor(2, True)
        inverted.set_calibration(foundation.MotorCalibration(0.1, 0.5))
        inverted.set_calibration(foundation.MotorCalibration())
        try:
            inverted.set_calibration(foundation.MotorCalibration(1.0, 1.5))
        except ValueError:
            pass
        inverted.off()
        inverted.brake()
        hal.Motor.enable_all()
        hal.Motor.disable_all()
        del four
    """)
    assert child.returncode == 0, child.stderr
    expected = [
        "Mock Motor ctor port=4 inverted=false",
        "Mock Motor ctor port=2 inverted=true",
        "Mock Motor port=2 setCalibration ticks_to_rad=0.1",
        f"Mock Motor port=2 setCalibration ticks_to_rad={DEFAULT_TICKS}",
        "Mock Motor port=2 off",
        "Mock Motor port=2 brake",
        "Mock Motor enableAll executed (no-op on mock)",
        "Mock Motor disableAll executed",
        "Mock Motor port=4 brake",
    ]
    motor_lines = [line.split(" | ", 4)[4] for line in child.log_lines("| p.Motor ")]
    # The inverted motor brakes again when the interpreter frees it, and the exit step
    # disables once more; the program's own lines come first and in order.
    assert motor_lines[:len(expected)] == expected
    assert all("| info     | p.Motor " in line for line in child.log_lines("Mock Motor"))
    assert child.log_lines("setCalibration ticks_to_rad=1") == []


@pytest.mark.parametrize("first, second, warning", [
    ("hal.AnalogSensor(2)", "hal.AnalogSensor(2)", "Analog port 2 is already in use!"),
    ("hal.DigitalSensor(15)", "hal.DigitalSensor(15)", "Digital port 15 is already in use!"),
    ("hal.Motor(3)", "hal.Motor(3, True)", "Motor port 3 is already in use!"),
    ("hal.Servo(4)", "hal.Servo(4)", "Servo port 4 is already in use!"),
])
def test_port_warnings_and_release_on_deletion(run_python, first, second, warning):
    child = run_python(f"""
        import zintra.hal as hal
        a = {first}
        b = {second}
        assert a.port == b.port
        del b
        c = {second}
        del a, c
        d = {first}
        print("READ", type(d.read() if hasattr(d, "read") else d.port).__name__)
    """)
    assert child.returncode == 0, child.stderr
    # Only the second object, built while the first lived, warns; each deletion frees the port.
    lines = child.log_lines(warning)
    assert len(lines) == 1
    kind = warning.split()[0]
    assert f"| warning  | h.{kind} " in lines[0] and lines[0].endswith("| " + warning)


def test_motor_whose_log_line_fails_leaves_no_claim(run_python, tmp_path):
    # Logging cannot start where .zintra is a regular file, so the constructor's log line
    # fails after the port was claimed; later lines go to the fallback logger on stdout.
    (tmp_path / ".zintra").write_text("a file where the folder should be")
    child = run_python("""
        import zintra.hal as hal
        try:
            hal.Motor(0)
        except RuntimeError as e:
            print('raised:', e)
        else:
            raise AssertionError('no failure')
        first = hal.Motor(0)
        second = hal.Motor(0)
    """, cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("raised: filesystem error: ")
    # Only the second live motor warns: the failed one left port 0 free.
    assert len([line for line in child.stdout.splitlines()
                if line.endswith("Motor port 0 is already in use!")]) == 1
    assert (tmp_path / ".zintra").is_file()


def test_failed_constructions_claim_nothing(run_python):
    child = run_python("""
        import zintra.foundation as foundation
        import zintra.hal as hal
        for bad in (lambda: hal.Motor(7), lambda: hal.Servo(-1), lambda: hal.AnalogSensor(6),
                    lambda: hal.DigitalSensor(16), lambda: hal.Motor(1.5),
                    lambda: hal.Motor(1, False, foundation.MotorCalibration(0.0, 0.5))):
            try:
                bad()
            except (IndexError, ValueError, TypeError):
                pass
        keep = [hal.Motor(1), hal.Motor(2), hal.Servo(2), hal.AnalogSensor(2),
                hal.DigitalSensor(2)]
    """)
    assert child.returncode == 0, child.stderr
    assert child.log_lines("is already in use!") == []
    assert child.log_lines("port=7") == []
