// The router page's rules section.
