// The router page's topology section.
