"""set_routes: default routes, static routes with their flags, policy rules, route lists;
read back from the kernel."""
import json

import pytest

BASE = {"wan_proto": "static", "wan_ifname": "ixp1", "wan_gateway": "198.18.1.1",
        "lan_gateway": "0.0.0.0"}


@pytest.fixture
def wan(router):
    router.sh("ip link set ixp1 up && ip addr add 198.18.1.10/24 dev ixp1")
    router.nvram_set(BASE)
    return router


def all_routes(router):
    return json.loads(router.sh("ip -j -4 route show table all"))


def find(routes, dst, table=None):
    return [r for r in routes if r["dst"] == dst and (table is None or r.get("table") == table)]


def rules(router):
    return [r for r in json.loads(router.sh("ip -j -4 rule")) if r.get("priority") not in
            (0, 32766, 32767)]


def test_static_routes_and_flags(wan):
    wan.nvram_set(static_route=" ".join([
        "10.1.0.0:255.255.255.0:0.0.0.0:0:ixp1",
        "10.2.0.0:255.255.0.0:198.18.1.254:5:ixp1",
        "0.0.0.0:0.0.0.0:198.18.1.9:0:ixp1:x:4:::100",
        "10.4.0.0:255.255.255.0:198.18.1.254:0:any:x:1c::::1400:1360",
        "10.5.0.0:255.255.255.0:198.18.1.254:0:ixp1;reboot",
        "$(reboot):255.255.255.0:0.0.0.0:0:any",
    ]))
    assert wan.run("service set_routes start").rc == 0
    rt = all_routes(wan)
    r1 = find(rt, "10.1.0.0/24")
    assert len(r1) == 1 and r1[0]["dev"] == "ixp1" and "gateway" not in r1[0]
    r2 = find(rt, "10.2.0.0/16")
    assert len(r2) == 1 and (r2[0]["gateway"], r2[0]["metric"]) == ("198.18.1.254", 5)
    # table 100 gets the default, the main default route is left alone
    t100 = find(rt, "default", "100")
    assert [(r["gateway"], r["dev"]) for r in t100] == [("198.18.1.9", "ixp1")]
    assert [r["gateway"] for r in find(rt, "default", None) if r.get("table", "main") == "main"] \
        == ["198.18.1.1"]
    # flag 0x1c: table (field 9 absent: skipped), mtu and advmss
    r4 = find(rt, "10.4.0.0/24")
    assert len(r4) == 1
    metrics = {k: v for m in r4[0].get("metrics", []) for k, v in m.items()}
    assert metrics == {"mtu": 1400, "advmss": 1360}
    assert find(rt, "10.5.0.0/24") == []
    assert "static route refused" in wan.log_text("set_routes")


def test_default_static_route_replaces_main_default(wan):
    wan.nvram_set(static_route="0.0.0.0:0.0.0.0:198.18.1.9:0:ixp1")
    wan.run("service set_routes start", check=True)
    main = [r for r in find(all_routes(wan), "default") if r.get("table", "main") == "main"]
    assert [r["gateway"] for r in main] == ["198.18.1.9"]


def test_lan_gateway_then_wan_gateway(wan):
    wan.nvram_set(lan_gateway="198.18.1.2", wan_proto="disabled")
    wan.run("service set_routes start", check=True)
    assert [r["gateway"] for r in find(all_routes(wan), "default")] == ["198.18.1.2"]
    wan.nvram_set(wan_proto="static")
    wan.run("service set_routes start", check=True)
    assert [r["gateway"] for r in find(all_routes(wan), "default")] == ["198.18.1.1"]


def test_policy_rules_delete_before_add(wan):
    wan.nvram_set(pbr_rule="8006>10.0.0.0/8>0.0.0.0/0>>>>>>>>>>>>>ixp1 88>>>100>>>>200 "
                           "2>10.9.0.0/16;reboot")
    for _ in range(3):
        wan.run("service set_routes start", check=True)
    got = rules(wan)
    assert len(got) == 2, got
    oif = [r for r in got if r.get("oif") == "ixp1"]
    assert len(oif) == 1 and (oif[0]["src"], oif[0]["srclen"]) == ("10.0.0.0", 8)
    prio = [r for r in got if r.get("priority") == 100]
    assert len(prio) == 1 and prio[0]["table"] == "200"
    assert "policy rule refused" in wan.log_text("set_routes")

    # the previous rule list is deleted and its file removed
    wan.write_file("/tmp/pbr_old", "88>>>100>>>>200\n")
    wan.nvram_set(pbr_rule="")
    wan.run("service set_routes start", check=True)
    assert [r for r in rules(wan) if r.get("priority") == 100] == []
    assert not wan.exists("/tmp/pbr_old")


def test_route_lists_are_data(wan):
    wan.write_file("/tmp/udhcpstaticroutes",
                   "10.99.0.0/16 198.18.1.254 ixp1\ntouch /tmp/pwned\n10.98.0.0/16 x ixp1\n")
    wan.write_file("/tmp/tvrouting", "touch /tmp/pwned2\n10.97.0.0/16 0.0.0.0 ixp1\n")
    wan.run("service set_routes start", check=True)
    rt = all_routes(wan)
    assert [r["gateway"] for r in find(rt, "10.99.0.0/16")] == ["198.18.1.254"]
    assert find(rt, "10.98.0.0/16") == []
    assert [r["dev"] for r in find(rt, "10.97.0.0/16")] == ["ixp1"]
    assert not wan.exists("/tmp/pwned") and not wan.exists("/tmp/pwned2")
    # replayed again without duplicates
    wan.run("service set_routes start", check=True)
    assert len(find(all_routes(wan), "10.99.0.0/16")) == 1
