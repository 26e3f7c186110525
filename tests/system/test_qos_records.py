"""QoS service and packet records as the classification reads them, loaded by the real iptables."""
from test_qos import SHAPER, firewall_start, mangle


def test_service_name_with_a_dot_and_lower_case_flag_words(router):
    router.sh("ip link add imq0 type ifb")
    router.nvram_set(dict(SHAPER, svqos_svcs="h.323 tcp 1720 20 | dns both 53 20 |",
                          svqos_pkts="ack | Syn | RM |"))
    firewall_start(router)
    svcs = mangle(router, "SVQOS_SVCS")
    assert "-A SVQOS_SVCS -p tcp -m tcp --dport 1720 -j MARK --set-xmark 0x14/0xffff" in svcs
    assert "-A SVQOS_SVCS -p udp -m udp --dport 53 -j MARK --set-xmark 0x14/0xffff" in svcs
    out = mangle(router, "FILTER_OUT")
    for flag in ("ACK", "SYN"):
        assert any(f"--tcp-flags {flag} {flag}" in l for l in out), out
    assert not any("RM" in l for l in out)
