// Module sets and driver candidate tables.
#include <cstring>

#include "sysinit/sysinit.h"

namespace tvboot {

namespace {
// Holds the data that driver detection and module loading work from: two candidate tables, two
// lists of wireless device ids and several load or unload strings. The arrays stay private to the
// file and go out as a pointer with a count, which detect_drivers walks from first to last. The id
// lists are reached through two lookup functions, and the strings are passed whole to insmod or
// rmmod.
const char* const usb_net[] = {
    "aqc111",  "asix",       "ax88179_178a", "catc",     "ch9200",     "cx82310_eth", "dm9601",
    "gl620a",  "int51x1",    "kalmia",       "kaweth",   "lan78xx",    "lg-vl600",    "mcs7830",
    "net1080", "pegasus",    "plusb",        "r8152",    "r8153_ecm",  "rtl8150",     "sierra_net",
    "smsc75xx", "smsc95xx",  "sr9700",       "sr9800",   "usbnet",     "zaurus",
};

// Detection tries these in the order written and leaves a hit loaded while it tries the rest, so
// moving a name can change which driver claims a card.
const char* const pci_net[] = {
    "hv_netvsc", "vmxnet3", "virtio_net", "3c574_cs", "3c589_cs", "3c59x", "8139cp", "8139too",
    "8390", "acenic", "altera_tse", "alx", "amd-xgbe", "amd8111e", "atl1", "atl1c", "atl1e",
    "atl2", "axnet_cs", "be2net", "bna", "bnx2x", "bnxt_en", "cassini", "cnic", "cpsw_ale",
    "cxgb4", "de2104x", "de4x5", "dl2k", "dmfe", "dnet", "dwc-xlgmac", "dwmac-intel",
    "dwmac-loongson", "e100", "e1000", "e1000e", "e1000gcu", "e1000gbe", "ec_bhf", "ena",
    "enc28j60", "encx24j600-regmap", "encx24j600", "enic", "epic100", "et131x", "ethoc",
    "fealnx", "fm10k", "fmvj18x_cs", "forcedeth", "genet", "hamachi", "hp100", "hinic", "i40e",
    "i40evf", "iavf", "ice", "igb", "igc", "ionic", "igbvf", "ipg", "ixgb", "ixgbe", "ixgbevf",
    "jme", "ks8842", "ks8851", "ks8851_mll", "ks8851_common", "ks8851_par", "ks8851_spi",
    "ksz884x", "lan743x", "libcxgb", "ll_temac", "macb", "mana", "mlx4_core", "mlx4_en",
    "mlx5_core", "mlxsw_i2c", "mlxsw_minimal", "mlxsw_pci", "mse102x", "myri10ge", "natsemi",
    "nb8800", "ne2k-pci", "netxen_nic", "nfp", "ngbe", "niu", "nmclan_cs", "ns83820", "pcnet32",
    "pcnet_cs", "qed", "qede", "qla3xxx", "qlcnic", "qlge", "r6040", "r8169", "r8125", "s2io",
    "rmnet", "samsung-sxgbe", "sc92031", "sfc", "sis190", "sis900", "skge", "sk98lin", "sky2",
    "smc91c92_cs", "smsc911x", "smsc9420", "starfire", "stmmac", "sundance", "sungem", "sunhme",
    "tehuti", "tg3", "tlan", "tulip", "txgbe", "typhoon", "uli526x", "via-rhine", "via-velocity",
    "vxge", "w5100", "w5300", "winbond-840", "xilinx_emac", "xilinx_emaclite", "xirc2ps_cs",
    "xircom_cb", "yellowfin",
};

// Ids are compared as text, so an entry needs the 0x prefix and lower-case digits that sysfs
// prints: "0x002a" matches, "0x002A" would not.
const char* const ath9k_ids[] = {
    "0x0023", "0x0024", "0x0027", "0x0029", "0x002a", "0x002b", "0x002c",
    "0x002d", "0x002e", "0x0030", "0x0031", "0x0032", "0x0033", "0x0034",
    "0x0035", "0x0036", "0x0037", "0x0038", "0x000b", "0xabcd",
};
const char* const ath5k_ids[] = {
    "0x001b", "0x0013", "0x0207", "0x0007", "0xff16", "0x0012", "0x1014",
    "0x101a", "0x0015", "0x0016", "0x0017", "0x0018", "0x0019", "0x001a",
    "0x018a", "0x001c", "0x001d", "0x9013", "0xff1a",
};

// N is deduced from the array itself, so a list can grow without a separate count to maintain.
template <size_t N>
bool in_list(const char* const (&list)[N], std::string_view id) {
  for (const char* s : list)
    if (id == s) return true;
  return false;
}
}  // namespace

const module_table usb_net_candidates = {usb_net, sizeof usb_net / sizeof usb_net[0]};
const module_table pci_net_candidates = {pci_net, sizeof pci_net / sizeof pci_net[0]};
// Adjacent string literals merge when a comma is forgotten, which would turn two names into one
// without an error. The fixed count stops the build then, and must be changed whenever a name is
// added or removed.
static_assert(sizeof usb_net / sizeof usb_net[0] == 27);
static_assert(sizeof pci_net / sizeof pci_net[0] == 145);

// Must be loaded before the USB candidates are tried, since a plain insmod does not pull in
// dependencies.
const char* const usb_base_modules = "usb-common nls_base usbcore usbnet cdc_ether cdc_ncm dcd-wdm";

// Each piece but the last ends in a space. Without it the joined literals would fuse two names, as
// in "xt_limitxt_TCPMSS".
const char* const fw_modules =
    "iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT xt_limit "
    "xt_TCPMSS xt_connbytes xt_connlimit xt_CLASSIFY xt_recent xt_conntrack xt_state xt_string "
    "xt_LOG xt_iprange xt_tcpmss xt_NETMAP compat_xtables ipt_MASQUERADE iptable_filter "
    "nf_reject_ipv4 ipt_REJECT nf_nat_h323 ipt_TRIGGER nf_nat_masquerade_ipv4 ipt_ah";

const char* const ppp_modules =
    "zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async "
    "ppp_synctty ppp_mppe pppox pppoe";
// Users come before what they use, pppoe before pppox before ppp_generic, because the kernel
// refuses to remove a module still in use. The two zlib modules are not listed and stay loaded.
const char* const ppp_modules_unload =
    "pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc crc-ccitt";

const char* const vpn_modules_unload =
    "nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp "
    "ip_nat_proto_gre ip_conntrack_pptp ip_conntrack_proto_gre";

const char* const cf_crc_modules =
    "crct10dif_common crct10dif_generic crct10dif-arm-ce crc-t10dif crc64 crc64-rocksoft "
    "crc64-rocksoft_generic crct-t10dif t10-pi";

bool is_ath9k_id(std::string_view id) { return in_list(ath9k_ids, id); }
bool is_ath5k_id(std::string_view id) { return in_list(ath5k_ids, id); }

}  // namespace tvboot
