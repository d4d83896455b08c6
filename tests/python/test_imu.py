"""zintra.hal.IMU: docstrings, vector results, turn-axis selection and the first-IMU flag."""

import statistics

import pytest

import zintra.hal as hal

INVALID = ("Invalid turn axis mode '{}'. Expected one of: [-]world_z, [-]body_x, [-]body_y, "
           "[-]body_z")


def description(function):
    """The docstring below pybind11's signature line, or None."""
    signature, _, rest = function.__doc__.partition("\n")
    assert signature.startswith(function.__name__ + "(")
    return rest.strip() or None


@pytest.mark.parametrize("name, doc", [
    ("__init__", "Create an IMU instance"),
    ("read", "Read acceleration, gyroscope, and magnetometer data"),
    ("get_angular_velocity", "Get angular velocity (gyroscope) as (x, y, z) in rad/s"),
    ("get_yaw_rate",
     "Get angular rate along the configured turn axis in rad/s (default mode: world_z)"),
    ("set_yaw_rate_axis_mode",
     "Set turn-rate axis mode used by get_yaw_rate(): 'world_z' (default), 'body_x', "
     "'body_y', or 'body_z'"),
    ("get_yaw_rate_axis_mode", "Get current turn-rate axis mode string"),
    ("get_linear_acceleration",
     "Get gravity-compensated linear acceleration as (x, y, z) in m/s²"),
    ("get_integrated_velocity", "Get firmware-integrated velocity as (x, y, z) in m/s"),
    ("reset_integrated_velocity", "Reset the firmware-integrated velocity accumulator"),
    ("calibrate", "Calibrate the IMU sensor"),
    ("get_heading", "Get firmware-computed heading in radians"),
])
def test_member_docstrings(name, doc):
    assert description(getattr(hal.IMU, name)) == doc


def test_members_in_registration_order():
    members = [name for name in vars(hal.IMU) if not name.startswith("_")]
    assert members == ["read", "get_angular_velocity", "get_yaw_rate", "set_yaw_rate_axis_mode",
                       "get_yaw_rate_axis_mode", "get_linear_acceleration",
                       "get_integrated_velocity", "reset_integrated_velocity", "calibrate",
                       "get_heading"]


def is_vector(value):
    return (type(value) is tuple and len(value) == 3
            and all(type(component) is float for component in value))


def test_read_returns_accel_gyro_mag_with_independent_noise():
    imu = hal.IMU()
    samples = [imu.read() for _ in range(400)]
    for sample in samples:
        assert type(sample) is tuple and len(sample) == 3
        assert all(is_vector(vector) for vector in sample)
    expected = ((0.0, 0.0, 9.81), (0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    for sensor in range(3):
        for axis in range(3):
            channel = [sample[sensor][axis] for sample in samples]
            assert statistics.fmean(channel) == pytest.approx(expected[sensor][axis], abs=0.003)
            assert 0.007 < statistics.stdev(channel) < 0.013
            assert len(set(channel)) > 390


def test_angular_velocity_and_yaw_rate_are_gyroscope_samples():
    imu = hal.IMU()
    rates = [imu.get_yaw_rate() for _ in range(200)]
    assert all(type(rate) is float for rate in rates)
    assert 0.007 < statistics.stdev(rates) < 0.013
    vectors = [imu.get_angular_velocity() for _ in range(200)]
    assert all(is_vector(vector) and max(map(abs, vector)) < 0.1 for vector in vectors)


@pytest.mark.parametrize("method", ["get_linear_acceleration", "get_integrated_velocity"])
def test_firmware_vectors_are_zero(method):
    imu = hal.IMU()
    assert getattr(imu, method)() == (0.0, 0.0, 0.0)
    imu.reset_integrated_velocity()
    assert getattr(imu, method)() == (0.0, 0.0, 0.0)
    assert is_vector(getattr(imu, method)())


def test_heading_is_zero():
    assert hal.IMU().get_heading() == 0.0


@pytest.mark.parametrize("text, shown", [
    ("", "world_z"),
    ("-", "world_z"),
    ("yaw", "world_z"),
    ("Yaw", "world_z"),
    ("HEADING", "world_z"),
    ("World Z", "world_z"),
    ("X", "body_x"),
    ("Body-X", "body_x"),
    ("BODY X", "body_x"),
    ("-body_y", "body_y"),
    ("-z", "body_z"),
    ("body_z", "body_z"),
])
def test_axis_mode_text_is_shown_without_sign(text, shown):
    imu = hal.IMU()
    assert imu.get_yaw_rate_axis_mode() == "world_z"
    imu.set_yaw_rate_axis_mode(mode=text)
    assert imu.get_yaw_rate_axis_mode() == shown


@pytest.mark.parametrize("text", ["--z", " z", "z ", "bodyx", "World_Z_", "-Body X "])
def test_invalid_axis_mode_raises_and_keeps_the_mode(text):
    imu = hal.IMU()
    imu.set_yaw_rate_axis_mode("-body_x")
    with pytest.raises(ValueError) as raised:
        imu.set_yaw_rate_axis_mode(text)
    assert str(raised.value) == INVALID.format(text)
    assert imu.get_yaw_rate_axis_mode() == "body_x"


@pytest.mark.parametrize("call", [
    lambda imu: imu.set_yaw_rate_axis_mode(1),
    lambda imu: imu.set_yaw_rate_axis_mode(None),
    lambda imu: imu.set_yaw_rate_axis_mode(),
    lambda imu: imu.get_yaw_rate(1),
    lambda imu: hal.IMU(1),
])
def test_bad_arguments_raise_type_error(call):
    imu = hal.IMU()
    with pytest.raises(TypeError):
        call(imu)
    assert imu.get_yaw_rate_axis_mode() == "world_z"


WARNING = "IMU is already initialized!"


@pytest.mark.parametrize("program, warnings", [
    pytest.param("first = hal.IMU()", 0, id="first-logs-nothing"),
    pytest.param("first = hal.IMU(); second = hal.IMU()", 1, id="second-warns"),
    # Any destruction clears the flag, the second IMU's too.
    pytest.param("first = hal.IMU(); second = hal.IMU(); del second; third = hal.IMU()", 1,
                 id="after-second-destroyed"),
    pytest.param("first = hal.IMU(); del first; again = hal.IMU()", 0, id="after-first-destroyed"),
    pytest.param("keep = [hal.IMU() for _ in range(3)]", 2, id="three-alive"),
])
def test_first_imu_flag_and_its_warning(run_python, program, warnings):
    child = run_python("import zintra.hal as hal\n" + program)
    assert child.returncode == 0, child.stderr
    lines = child.log_lines(WARNING)
    assert len(lines) == warnings
    assert all("| warning  | p.MPU9250" in line for line in lines)


def test_calibrate_logs_one_info_line(run_python):
    child = run_python("""
        import zintra.hal as hal
        imu = hal.IMU()
        before = imu.get_heading(), imu.get_linear_acceleration()
        imu.calibrate()
        assert (imu.get_heading(), imu.get_linear_acceleration()) == before
    """)
    assert child.returncode == 0, child.stderr
    [line] = child.log_lines("[IMU Mock] Calibration complete (simulated).")
    assert "| info     | p.MPU9250" in line
