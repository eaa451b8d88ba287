// The router page's mappings section.
