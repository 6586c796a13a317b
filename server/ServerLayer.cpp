// Anchor of the server layer's library: keeps it a real archive while the layer grows.
namespace KorvaneConsole {
int ServerLayerVersion() { return 1; }
}  // namespace KorvaneConsole
