# Textures, application icon, Windows resources and desktop integration.
