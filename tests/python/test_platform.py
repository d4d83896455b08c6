import gc
import json
import re
import sys
import weakref

import pytest

import zintra.hal.platform as platform
from zintra.hal.platform import Component, Platform, ProbeOptions

ALL_OK = ("Platform probe: OK\n  - stm32_bridge: ok (mock: ok)\n  - imu: ok (mock: ok)\n"
          "  - motors: ok (mock: ok)\n")
IMU_FORCED = ("Platform probe: FAILED\n  - stm32_bridge: ok (mock: ok)\n"
              "  - imu: FAIL (mock: forced failure)\n  - motors: ok (mock: ok)\n")
MOTORS_FORCED = ("Platform probe: OK\n  - stm32_bridge: ok (mock: ok)\n  - imu: ok (mock: ok)\n"
                 "  - motors: FAIL (mock: forced failure)\n")


@pytest.fixture(autouse=True)
def no_forced_failures():
    """The forced-failure flags are process-wide; no test may leak one into another."""
    Platform.clear_mock_probe_failures()
    yield
    Platform.clear_mock_probe_failures()


def options(**fields):
    opts = ProbeOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


def test_submodule_registration():
    import zintra.hal
    assert zintra.hal.platform is platform
    assert sys.modules["zintra.hal.platform"] is platform
    assert platform.__name__ == "zintra.hal.platform"
    assert platform.__doc__ == "Hardware health-check API"
    names = [n for n in vars(platform) if not n.startswith("__")]
    assert names == ["Component", "STM32_BRIDGE", "IMU", "MOTORS", "ComponentStatus",
                     "ProbeResult", "ProbeOptions", "ProbeFailedError", "Platform"]
    for name in ("ComponentStatus", "ProbeResult", "ProbeOptions", "Platform"):
        assert getattr(platform, name).__doc__ is None


def test_importable_by_dotted_name_first(run_python):
    child = run_python("""
        import sys
        import zintra.hal.platform as p
        print(p is sys.modules["zintra.hal"].platform, p.Platform.probe().ok)
    """)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.splitlines()[0] == "True True"


def test_component_is_exported_scoped_and_not_arithmetic():
    assert [(m, int(getattr(Component, m))) for m in ("STM32_BRIDGE", "IMU", "MOTORS")] == [
        ("STM32_BRIDGE", 0), ("IMU", 1), ("MOTORS", 2)]
    assert platform.IMU is Component.IMU
    assert Component(1) == Component.IMU
    assert Component.IMU != 1 and not (Component.IMU == 1)
    assert Component.STM32_BRIDGE != 0 and Component.MOTORS != 2.0
    with pytest.raises(TypeError):
        Component.IMU + 1
    with pytest.raises(TypeError):
        Component.IMU < Component.MOTORS


@pytest.mark.parametrize("value, accepted", [
    (0, True), (3, True), (7, True), (255, True),
    (-1, False), (256, False), (1.0, False), ("1", False),
])
def test_component_from_value(value, accepted):
    if accepted:
        assert int(Component(value)) == value
    else:
        with pytest.raises(TypeError):
            Component(value)


@pytest.mark.parametrize("cls", [platform.ComponentStatus, platform.ProbeResult, Platform])
def test_report_types_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_probe_defaults_all_ok():
    result = Platform.probe()
    assert result.ok and bool(result)
    assert [(s.component, s.ok, s.detail) for s in result.components] == [
        (Component.STM32_BRIDGE, True, "mock: ok"), (Component.IMU, True, "mock: ok"),
        (Component.MOTORS, True, "mock: ok")]
    assert result.summary() == repr(result) == str(result) == ALL_OK
    assert result.failed_components() == []


@pytest.mark.parametrize("forced, opts, ok, summary", [
    ([], {}, True, ALL_OK),
    ([Component.MOTORS], {}, True, MOTORS_FORCED),
    ([Component.MOTORS], {"require_motors": True}, False, MOTORS_FORCED.replace("OK", "FAILED", 1)),
    ([Component.IMU], {}, False, IMU_FORCED),
    ([Component.IMU], {"require_imu": False}, True, IMU_FORCED.replace("FAILED", "OK", 1)),
    ([Component.STM32_BRIDGE], {}, False, None),
    ([Component.STM32_BRIDGE, Component.IMU, Component.MOTORS],
     {"require_stm32": False, "require_imu": False}, True, None),
    ([Component.IMU], {"stm32_timeout_ms": 0, "imu_timeout_ms": -1, "motor_timeout_ms": 2**31 - 1},
     False, IMU_FORCED),
])
def test_forced_failures(forced, opts, ok, summary):
    for component in forced:
        Platform.set_mock_probe_failure(component, True)
    result = Platform.probe(options(**opts))
    assert result.ok is ok and bool(result) is ok
    assert [s.component for s in result.failed_components()] == forced
    assert all(s.detail == "mock: forced failure" and not s.ok for s in result.failed_components())
    if summary is not None:
        assert result.summary() == repr(result) == str(result) == summary


def test_flags_set_clear_and_keyword_arguments():
    Platform.set_mock_probe_failure(component=Component.IMU, fail=True)
    Platform.set_mock_probe_failure(Component.MOTORS, True)
    Platform.set_mock_probe_failure(Component.IMU, False)
    assert [s.component for s in Platform.probe(options=ProbeOptions()).failed_components()] == [
        Component.MOTORS]
    Platform.set_mock_probe_failure(Component.STM32_BRIDGE, True)
    Platform.clear_mock_probe_failures()
    assert Platform.probe().failed_components() == []


@pytest.mark.parametrize("value", [3, 7, 255])
def test_component_outside_mock_changes_no_flag(value):
    Platform.set_mock_probe_failure(Component(value), True)
    result = Platform.probe(options(require_motors=True))
    assert result.ok and result.summary() == ALL_OK


def test_status_repr_and_read_only_attributes():
    Platform.set_mock_probe_failure(Component.STM32_BRIDGE, True)
    stm32, imu, _ = Platform.probe().components
    assert repr(imu) == "<ComponentStatus imu ok=True detail='mock: ok'>"
    assert repr(stm32) == "<ComponentStatus stm32_bridge ok=False detail='mock: forced failure'>"
    for name, value in (("component", Component.MOTORS), ("ok", False), ("detail", "x")):
        with pytest.raises(AttributeError):
            setattr(imu, name, value)
    assert (imu.component, imu.ok, imu.detail) == (Component.IMU, True, "mock: ok")


def test_components_is_a_new_list_of_views_that_keep_the_result_alive():
    result = Platform.probe()
    first, second = result.components, result.components
    assert first is not second
    assert [repr(s) for s in first] == [repr(s) for s in second]

    alive = weakref.ref(result)
    entry = result.components[1]
    del result, first, second
    gc.collect()
    assert alive() is not None
    assert repr(entry) == "<ComponentStatus imu ok=True detail='mock: ok'>"
    del entry
    gc.collect()
    assert alive() is None


def test_failed_components_are_independent_copies():
    Platform.set_mock_probe_failure(Component.IMU, True)
    result = Platform.probe()
    alive = weakref.ref(result)
    failed = result.failed_components()
    assert result.failed_components() is not failed
    del result
    gc.collect()
    assert alive() is None
    assert repr(failed[0]) == "<ComponentStatus imu ok=False detail='mock: forced failure'>"


def test_probe_options_defaults_and_round_trip():
    opts = ProbeOptions()
    fields = ("stm32_timeout_ms", "imu_timeout_ms", "motor_timeout_ms",
              "require_stm32", "require_imu", "require_motors")
    assert [getattr(opts, f) for f in fields] == [1500, 1500, 500, True, True, False]
    for name, value in (("stm32_timeout_ms", 2**31 - 1), ("imu_timeout_ms", -2**31),
                        ("motor_timeout_ms", 0), ("require_motors", True), ("require_imu", False)):
        setattr(opts, name, value)
        assert getattr(opts, name) == value
    assert repr(opts).startswith("<zintra.hal.platform.ProbeOptions object at 0x")


@pytest.mark.parametrize("name, value", [
    ("stm32_timeout_ms", 2**31), ("imu_timeout_ms", -2**31 - 1), ("motor_timeout_ms", 1.5),
    ("stm32_timeout_ms", "10"), ("motor_timeout_ms", None), ("require_stm32", "yes"),
])
def test_probe_options_rejects_wrong_values(name, value):
    opts = ProbeOptions()
    before = getattr(opts, name)
    with pytest.raises(TypeError):
        setattr(opts, name, value)
    assert getattr(opts, name) == before


@pytest.mark.parametrize("call", [
    lambda: ProbeOptions(stm32_timeout_ms=10),
    lambda: ProbeOptions(10),
    lambda: Platform.set_mock_probe_failure(1, True),
    lambda: Platform.set_mock_probe_failure("IMU", True),
    lambda: Platform.set_mock_probe_failure(None, True),
    lambda: Platform.set_mock_probe_failure(Component.IMU),
    lambda: Platform.probe("options"),
    lambda: Platform.probe(None),
    lambda: Platform.probe(Platform.probe()),
    lambda: Platform.require_healthy(None),
    lambda: Platform.require_healthy(opts=ProbeOptions()),
])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
    assert Platform.probe().summary() == ALL_OK


def test_signatures_and_separate_default_options():
    docs = {name: getattr(Platform, name).__doc__ for name in
            ("probe", "require_healthy", "set_mock_probe_failure", "clear_mock_probe_failures")}
    prefix = ("(options: zintra.hal.platform.ProbeOptions = "
              "<zintra.hal.platform.ProbeOptions object at ")
    assert docs["probe"].startswith("probe" + prefix)
    assert docs["probe"].rstrip().endswith("-> zintra.hal.platform.ProbeResult")
    assert docs["require_healthy"].startswith("require_healthy" + prefix)
    assert docs["require_healthy"].rstrip().endswith("-> None")
    assert docs["set_mock_probe_failure"].strip() == (
        "set_mock_probe_failure(component: zintra.hal.platform.Component, fail: bool) -> None")
    assert docs["clear_mock_probe_failures"].strip() == "clear_mock_probe_failures() -> None"
    # Each default is its own object: the addresses in the two signatures differ.
    address = lambda doc: doc.split(" object at ")[1].split(">")[0]
    assert address(docs["probe"]) != address(docs["require_healthy"])


def test_probe_failed_error_class():
    assert issubclass(platform.ProbeFailedError, RuntimeError)
    assert platform.ProbeFailedError.__module__ == "zintra.hal.platform"
    assert platform.ProbeFailedError.__name__ == "ProbeFailedError"


# require_healthy starts hal's logging, so it runs in a child; its stdout also carries the log.
REQUIRE_HEALTHY = """
    import json, sys
    from zintra.hal.platform import Component, Platform, ProbeOptions
    args = json.loads(sys.argv[1])
    for name in args["forced"]:
        Platform.set_mock_probe_failure(getattr(Component, name), True)
    opts = ProbeOptions()
    for name, value in args["options"].items():
        setattr(opts, name, value)
    out = {"summary": Platform.probe(opts).summary()}
    try:
        out["returned"] = repr(Platform.require_healthy(opts) if args["explicit"] else
                               Platform.require_healthy())
    except RuntimeError as error:
        out["raised"] = type(error).__name__
        out["message"] = str(error)
    print("RESULT", json.dumps(out))
"""


@pytest.mark.parametrize("forced, opts, explicit, fails", [
    ([], {}, False, False),
    (["MOTORS"], {}, False, False),
    (["STM32_BRIDGE", "IMU", "MOTORS"], {"require_stm32": False, "require_imu": False}, True,
     False),
    (["IMU"], {}, False, True),
    (["MOTORS"], {"require_motors": True}, True, True),
])
def test_require_healthy(run_python, forced, opts, explicit, fails):
    child = run_python(REQUIRE_HEALTHY,
                       args=[json.dumps({"forced": forced, "options": opts, "explicit": explicit})])
    assert (child.returncode, child.stderr) == (0, "")
    out = json.loads(next(line for line in child.stdout.splitlines()
                          if line.startswith("RESULT "))[len("RESULT "):])
    log = child.log
    if fails:
        assert (out["raised"], out["message"]) == ("ProbeFailedError", out["summary"])
        assert out["message"].endswith("\n")
        # One entry spanning the summary's lines: its last "\n", then the line end, then the
        # next line of the log.
        message = "[Platform] probe failed:\n" + out["summary"]
        entry = (r"\| error {4}\| h\.Platform {21}\| " + re.escape(message)
                 + r"\n(?=\d{4}-\d\d-\d\d |\Z)")
        assert len(re.findall(entry, log)) == 1
        assert log.count("[Platform]") == 1
    else:
        assert out["returned"] == "None"
        lines = child.log_lines("[Platform]")
        assert len(lines) == 1
        assert "| info     | h.Platform" in lines[0]
        assert lines[0].endswith("| [Platform] probe ok (3 components)")
