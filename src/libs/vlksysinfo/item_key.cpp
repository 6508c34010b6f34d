// Item key helpers.
