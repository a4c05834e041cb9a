// Removed once the front end's units exist.
namespace orvane {}
