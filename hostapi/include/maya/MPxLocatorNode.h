// Stand-in for the host's proxy base of locator nodes: nodes the viewport asks
// to draw themselves.
#pragma once

#include <maya/M3dView.h>
#include <maya/MDagPath.h>
#include <maya/MPxNode.h>

class MPxLocatorNode : public MPxNode {
 public:
  MPxLocatorNode();
  ~MPxLocatorNode() override;
  MPxNode::Type type() const override;

  virtual void draw(M3dView& view, const MDagPath& path, M3dView::DisplayStyle style,
                    M3dView::DisplayStatus status);
  virtual bool isBounded() const;
  virtual bool drawLast() const;
  virtual bool excludeAsLocator() const;
  virtual bool isTransparent() const;
};
