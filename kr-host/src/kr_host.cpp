// Anchors the host library while it has no other source.
namespace kr {}
