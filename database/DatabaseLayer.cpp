// Anchor of the database layer's library: keeps it a real archive while the layer grows.
namespace KorvaneConsole {
int DatabaseLayerVersion() {
    return 1;
}
}  // namespace KorvaneConsole
