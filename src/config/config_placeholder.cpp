// Placeholder until the configuration code lands.
